#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>

#include "platform/window_lookup.hpp"

namespace pelnix::platform {
namespace {

// Windows may vanish between listing and asking about them; such errors on our own short-lived
// connection are expected and must not reach the default handler, which ends the process. Only
// the main thread looks windows up, so one flag is enough.
bool x_error_seen = false;

int note_x_error(Display*, XErrorEvent*) {
  x_error_seen = true;
  return 0;
}

class ErrorHandlerScope {
 public:
  ErrorHandlerScope() : previous_(XSetErrorHandler(note_x_error)) { x_error_seen = false; }
  ~ErrorHandlerScope() { XSetErrorHandler(previous_); }
  ErrorHandlerScope(const ErrorHandlerScope&) = delete;
  ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

 private:
  int (*previous_)(Display*, XErrorEvent*);
};

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The instance name, WM_CLASS's first string: the class name is the application's, shared by
// every instance, and what the desktop matches its desktop entry against. Versions that set
// both strings to the window class are found the same way.
bool has_class(Display* display, Window window, std::string_view class_name) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  bool match = hint.res_name != nullptr && class_name == hint.res_name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// Client windows sit directly under the root without a window manager and one or two levels
// down under a reparenting one, so a shallow walk finds them without visiting every widget.
std::optional<Window> find_below(Display* display, Window parent, std::string_view class_name,
                                 int depth) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) {
    return std::nullopt;
  }
  std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
  for (unsigned int i = 0; i < count; ++i) {
    if (has_class(display, children[i], class_name)) return children[i];
  }
  if (depth > 1) {
    for (unsigned int i = 0; i < count; ++i) {
      if (auto found = find_below(display, children[i], class_name, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<WindowHandle> find_window_by_class(std::string_view class_name) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  ErrorHandlerScope errors;
  auto found = find_below(display.get(), DefaultRootWindow(display.get()), class_name, 3);
  XSync(display.get(), False);
  if (!found) return std::nullopt;
  return static_cast<WindowHandle>(*found);
}

bool request_window_forward(WindowHandle window) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  ErrorHandlerScope errors;
  std::string name(kWindowForwardRequest);
  Atom atom = XInternAtom(display.get(), name.c_str(), False);
  // The value is irrelevant; the owner reacts to the change itself.
  long value = 1;
  XChangeProperty(display.get(), static_cast<Window>(window), atom, XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(display.get(), False);
  return !x_error_seen;
}

}  // namespace pelnix::platform
