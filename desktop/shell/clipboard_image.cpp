// The system clipboard for the page's paste. A paste the person makes (the keys that paste, the
// menu's Paste) comes here first. Text on the clipboard is read here and typed into the page:
// the engine's own paste waits for a clipboard owner that does not answer for as long as it
// likes (twice 30 s, the page frozen all the while), so it is never asked to read text. Without
// text, the engine pastes, and the page's paste event finds no picture (WebKitGTK hands it none
// from the system clipboard, and its asynchronous clipboard reads PNG only); so the page asks
// here for the picture, which is answered only for a paste the person made: each grants one
// read, for a few seconds; the page's script asking on its own gets nothing of the clipboard.
//
// The selection is read through a connection to the X server of its own, driven from the main
// loop, rather than through GtkClipboard: GTK waits for an owner that does not answer for as
// long as it likes and reads whatever the owner sends, whole, before handing any of it over. Here
// each step has a deadline (an owner silent for longer gets a clear answer), and a transfer is
// given up as soon as it is longer than a pasted image may be, before the rest of it is read.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <glib-unix.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/util/secure_zero.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

// The formats the pasted-image checks accept, in the order they are preferred.
constexpr std::array<const char*, 5> kImageTargets = {"image/png", "image/jpeg", "image/gif",
                                                      "image/webp", "image/bmp"};
// The text targets WebKitGTK's paste reads, in the order they are preferred here. A bare
// "text/plain" is not among them: beside a picture, the picture is what a paste brings.
constexpr std::array<const char*, 5> kEngineTextTargets = {
    "UTF8_STRING", "text/plain;charset=utf-8", "COMPOUND_TEXT", "TEXT", "STRING"};
// The longest pasted text read (far beyond any field of the page's).
constexpr std::size_t kTextLimit = std::size_t{4} * 1024 * 1024;
// The largest pasted image the checks take (16 MiB), and what may be read beyond it before the
// transfer is given up.
constexpr std::size_t kPictureLimit = std::size_t{16} * 1024 * 1024;
constexpr std::size_t kReadMargin = std::size_t{64} * 1024;
// How long the clipboard's owner may leave one step of the transfer unanswered.
constexpr guint kStepDeadlineMs = 3000;

constexpr std::string_view kNoAnswer =
    "The program that holds the clipboard does not answer. Copy the picture again and paste it.";
constexpr std::string_view kTextNoAnswer =
    "The program that holds the clipboard does not answer. Copy the text again and paste it.";
constexpr std::string_view kTextTooLong = "The copied text is too long to paste.";
constexpr std::string_view kTooLarge = "Images can be up to 16 MiB.";
constexpr std::string_view kUnreadable = "The clipboard could not be read.";
constexpr std::string_view kNoPaste =
    "The clipboard's picture is read only for a paste. Paste the picture again.";

// How long a paste the person made may read the clipboard's picture once, from the moment the
// engine is told to paste: the page asks as soon as the paste event reaches it.
constexpr std::int64_t kPasteGrantUs = std::int64_t{5} * G_USEC_PER_SEC;

// How a read ended: the owner's answer (a picture, perhaps of no bytes, or text, or none), or a
// refusal with its status and text.
struct ReadOutcome {
  int status = 200;  // 200 a picture, 204 none, else a refusal
  std::string_view type;
  std::vector<std::uint8_t> bytes;
  std::string_view text;
};

// What a read is for: the text a paste brings (none when the clipboard holds no text the
// engine would paste), or the picture (none when it holds text).
enum class Want { text, picture };

// One read, from the question to its answer; it frees itself once it has answered. Text comes
// as UTF-8 under "text/plain;charset=utf-8".
class ClipboardRead {
 public:
  using Done = std::move_only_function<void(ReadOutcome)>;
  ClipboardRead(Want want, Done done) : want_(want), done_(std::move(done)) {}

  void start() {
    GdkDisplay* gdk = gdk_display_get_default();
    const char* name = gdk != nullptr ? gdk_display_get_name(gdk) : nullptr;
    display_ = XOpenDisplay(name);
    if (display_ == nullptr) {
      refuse(500, kUnreadable);
      return;
    }
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    property_ = XInternAtom(display_, "PELNIX_CLIPBOARD_PICTURE", False);
    incr_ = XInternAtom(display_, "INCR", False);
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, on_readable, this);
    ask(XInternAtom(display_, "TARGETS", False));
    pump();
  }

 private:
  enum class Step { targets, contents, incremental };

  std::size_t limit() const { return want_ == Want::text ? kTextLimit : kPictureLimit; }

  ~ClipboardRead() {
    if (watch_ != 0) g_source_remove(watch_);
    if (timer_ != 0) g_source_remove(timer_);
    if (display_ != nullptr) {
      if (window_ != 0) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    static_cast<ClipboardRead*>(self)->pump();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_deadline(gpointer self) {
    auto* read = static_cast<ClipboardRead*>(self);
    read->timer_ = 0;
    // An owner that lists text and then never hands it over is the one the engine would wait on.
    read->refuse(
        504, read->want_ == Want::text && read->step_ != Step::targets ? kTextNoAnswer : kNoAnswer);
    return G_SOURCE_REMOVE;
  }

  // Each step of the owner's gets the deadline afresh.
  void arm() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = g_timeout_add(kStepDeadlineMs, on_deadline, this);
  }

  void ask(Atom target) {
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    arm();
  }

  // Handles what has arrived; `this` is gone once it has answered.
  void pump() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionNotify && step_ != Step::incremental) {
        if (!selection_arrived(event.xselection)) return;
      } else if (event.type == PropertyNotify && step_ == Step::incremental &&
                 event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue) {
        if (!chunk_arrived()) return;
      }
    }
  }

  // False once answered.
  bool selection_arrived(const XSelectionEvent& event) {
    if (event.property == None) return none();
    if (step_ == Step::targets) return targets_arrived();
    // The size first, so that a transfer that is too long is never read.
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, 0, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return refuse(500, kUnreadable);
    if (data != nullptr) XFree(data);
    if (type == incr_) {
      // The owner sends it in pieces, each after the last one was taken.
      step_ = Step::incremental;
      XDeleteProperty(display_, window_, property_);
      XFlush(display_);
      arm();
      return true;
    }
    if (after > limit() + kReadMargin) return refuse(413, too_large());
    if (!append(True)) return false;
    return answer();
  }

  std::string_view too_large() const { return want_ == Want::text ? kTextTooLong : kTooLarge; }

  bool targets_arrived() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, 4096, True, XA_ATOM, &type, &format,
                           &count, &after, &data) != Success ||
        format != 32) {
      if (data != nullptr) XFree(data);
      return none();
    }
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    // Text the engine's own paste takes (it asks for these, never for a bare "text/plain") is
    // what the paste brings; a picture beside it is not read.
    for (const char* text : kEngineTextTargets) {
      Atom wanted = XInternAtom(display_, text, False);
      for (unsigned long i = 0; i < count; ++i) {
        if (atoms[i] != wanted) continue;
        XFree(data);
        if (want_ == Want::picture) return none();
        step_ = Step::contents;
        ask(wanted);
        return true;
      }
    }
    if (want_ == Want::text) {
      XFree(data);
      return none();
    }
    for (const char* candidate : kImageTargets) {
      Atom wanted = XInternAtom(display_, candidate, False);
      for (unsigned long i = 0; i < count; ++i) {
        if (atoms[i] != wanted) continue;
        XFree(data);
        target_ = candidate;
        step_ = Step::contents;
        ask(wanted);
        return true;
      }
    }
    XFree(data);
    return none();
  }

  // One piece of an incremental transfer; the empty one ends it.
  bool chunk_arrived() {
    std::size_t before = bytes_.size();
    if (!append(True)) return false;
    if (bytes_.size() == before) return answer();
    arm();
    return true;
  }

  // Reads the property whole (deleting it, which asks the owner for the next piece), unless it
  // takes the picture past the limit. False once answered.
  bool append(Bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const long room = static_cast<long>((limit() + kReadMargin - bytes_.size()) / 4 + 1);
    if (XGetWindowProperty(display_, window_, property_, 0, room, remove, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return refuse(500, kUnreadable);
    // Xlib hands 32-bit items over as longs.
    std::size_t size =
        format == 32 ? count * sizeof(long) : count * static_cast<std::size_t>(format / 8);
    if (data != nullptr) {
      bytes_.insert(bytes_.end(), data, data + size);
      XFree(data);
    }
    if (type != None && type != incr_) encoding_ = type;
    if (after > 0 || bytes_.size() > limit() + kReadMargin) return refuse(413, too_large());
    XFlush(display_);
    return true;
  }

  // The picture's bytes under its media type; also none at all, which the checks refuse as an
  // image they cannot read. Text in UTF-8, whatever encoding the owner sent it in.
  bool answer() {
    if (want_ == Want::picture) return finish({200, target_, std::move(bytes_), {}});
    std::optional<std::string> text = utf8_text();
    if (!text) return refuse(500, kUnreadable);
    return finish({200,
                   "text/plain;charset=utf-8",
                   std::vector<std::uint8_t>(text->begin(), text->end()),
                   {}});
  }

  // STRING is Latin-1 and COMPOUND_TEXT is the X server's own; Xlib turns either into UTF-8.
  std::optional<std::string> utf8_text() {
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom plain_utf8 = XInternAtom(display_, "text/plain;charset=utf-8", False);
    std::string raw(bytes_.begin(), bytes_.end());
    if (encoding_ == utf8 || encoding_ == plain_utf8) {
      if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr))
        return std::nullopt;
      return raw;
    }
    XTextProperty property{};
    property.value = reinterpret_cast<unsigned char*>(raw.data());
    property.encoding = encoding_;
    property.format = 8;
    property.nitems = raw.size();
    char** list = nullptr;
    int pieces = 0;
    if (Xutf8TextPropertyToTextList(display_, &property, &list, &pieces) < Success)
      return std::nullopt;
    std::string text;
    for (int i = 0; i < pieces; ++i) text.append(list[i]);
    if (list != nullptr) XFreeStringList(list);
    return text;
  }
  // The clipboard holds no picture.
  bool none() { return finish({204, "application/octet-stream", {}, {}}); }
  bool refuse(int status, std::string_view text) {
    return finish({status, "text/plain", {}, text});
  }

  bool finish(ReadOutcome outcome) {
    Done done = std::move(done_);
    delete this;
    done(std::move(outcome));
    return false;
  }

  const Want want_;
  Done done_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom property_ = None;
  Atom incr_ = None;
  guint watch_ = 0;
  guint timer_ = 0;
  Step step_ = Step::targets;
  const char* target_ = "application/octet-stream";
  Atom encoding_ = None;
  std::vector<std::uint8_t> bytes_;
};

void drop_expired_grants(PageWindow& window, std::int64_t now) {
  std::erase_if(window.paste_grants, [now](std::int64_t until) { return until <= now; });
}

// The page of `window` may read the picture once for the paste about to reach it.
void grant_paste(PageWindow& window) {
  const std::int64_t now = g_get_monotonic_time();
  drop_expired_grants(window, now);
  window.paste_grants.push_back(now + kPasteGrantUs);
}

// Whether a paste of the person's lets the page read the picture now; it is used up if so.
bool take_paste_grant(PageWindow& window) {
  drop_expired_grants(window, g_get_monotonic_time());
  if (window.paste_grants.empty()) return false;
  window.paste_grants.erase(window.paste_grants.begin());
  return true;
}

}  // namespace

// A paste the person made in `web_view`. The engine's own paste waits for the clipboard's
// owner, and the page with it, for as long as the owner takes; so the text is read here, with
// a deadline for each step, and typed where the engine would have pasted it (into the secret
// field that takes the keys, when one does: that text never reaches the engine). Only a
// clipboard without text is left to the engine's paste, which then asks for nothing it could
// wait on, and the page asks for the picture. A clipboard that cannot be read gets the page a
// text instead: {"message", "text"}, `text` whether it was text that could not be read.
void paste_for_person(Shell& shell, WebKitWebView* web_view) {
  PageWindow* window = shell.window_of(web_view);
  if (window == nullptr) return;
  (new ClipboardRead(Want::text, [weak = shell.weak_from_this(), label = window->label,
                                  secret_field = window->secret_typing,
                                  view = retain(web_view)](ReadOutcome outcome) mutable {
    auto shell = weak.lock();
    if (!shell) return;
    PageWindow* window = shell->window_of(view.get());
    if (window == nullptr) return;
    if (outcome.status == 200 && !secret_field.empty()) {
      paste_into_secret_field(
          *window, secret_field,
          {reinterpret_cast<const char*>(outcome.bytes.data()), outcome.bytes.size()});
      secure_clear(outcome.bytes);
      return;
    }
    if (outcome.status == 200) {
      const std::string text(outcome.bytes.begin(), outcome.bytes.end());
      if (!text.empty())
        webkit_web_view_execute_editing_command_with_argument(view.get(), "InsertText",
                                                              text.c_str());
      return;
    }
    if (outcome.status != 204) {
      const bool text = outcome.text == kTextNoAnswer || outcome.text == kTextTooLong;
      shell->emit_to(label, "paste-refused",
                     std::string("{\"message\":")
                         .append(json_quote(outcome.text))
                         .append(",\"text\":")
                         .append(text ? "true" : "false")
                         .append("}"));
      return;
    }
    // A secret field takes no picture, and nothing of the clipboard goes to the engine there.
    if (!secret_field.empty()) return;
    grant_paste(*window);
    webkit_web_view_execute_editing_command(view.get(), WEBKIT_EDITING_COMMAND_PASTE);
  }))->start();
}

namespace {

void on_menu_paste(GSimpleAction* action, GVariant*, gpointer web_view) {
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(action), "pelnix-shell"));
  paste_for_person(*shell, WEBKIT_WEB_VIEW(web_view));
}

}  // namespace

void handle_clipboard_image(Shell& shell, WebKitURISchemeRequest* request) {
  PageWindow* window = shell.window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!shows_page_origin(window)) {
    finish_scheme_request(request, 403, "text/plain", {}, text_body(kForeignCall));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish_scheme_request(request, 405, "text/plain", {}, text_body("Method not allowed"));
    return;
  }
  if (!take_paste_grant(*window)) {
    finish_scheme_request(request, 403, "text/plain", {{"Cache-Control", "no-store"}},
                          text_body(kNoPaste));
    return;
  }
  (new ClipboardRead(Want::picture, [weak = shell.weak_from_this(),
                                     held = retain(request)](ReadOutcome outcome) mutable {
    if (weak.expired()) return;
    std::vector<std::uint8_t> body = outcome.status == 200 || outcome.status == 204
                                         ? std::move(outcome.bytes)
                                         : text_body(outcome.text);
    finish_scheme_request(held.get(), outcome.status, outcome.type, {{"Cache-Control", "no-store"}},
                          std::move(body));
  }))->start();
}

// The keys that paste.
bool is_paste_key(const GdkEventKey* event) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  return ((mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK &&
          (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V)) ||
         (mods == GDK_SHIFT_MASK &&
          (event->keyval == GDK_KEY_Insert || event->keyval == GDK_KEY_KP_Insert));
}

gboolean on_paste_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  if (!is_paste_key(event)) return FALSE;
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window_of(WEBKIT_WEB_VIEW(widget)) == nullptr) return FALSE;
  paste_for_person(shell, WEBKIT_WEB_VIEW(widget));
  return TRUE;
}

WebKitContextMenuItem* paste_menu_item(Shell& shell, WebKitWebView* web_view,
                                       WebKitContextMenuItem* engine_item) {
  GSimpleAction* action = g_simple_action_new("pelnix-paste", nullptr);
  GAction* engine_action = webkit_context_menu_item_get_gaction(engine_item);
  g_simple_action_set_enabled(action,
                              engine_action == nullptr || g_action_get_enabled(engine_action));
  g_object_set_data(G_OBJECT(action), "pelnix-shell", &shell);
  // Disconnected when the web view goes, should the menu's item outlive it.
  g_signal_connect_object(action, "activate", G_CALLBACK(on_menu_paste), web_view, GConnectFlags{});
  WebKitContextMenuItem* item =
      webkit_context_menu_item_new_from_gaction(G_ACTION(action), "_Paste", nullptr);
  g_object_unref(action);  // the item holds it
  return item;
}

}  // namespace pelnix::shell
