// What the shell tests do to and learn about windows on the test display:
//   find CLASS             the window id of the window of that class, as the instance guard looks
//                          for it: its WM_CLASS instance name (exit 1: none)
//   info CLASS             "viewable X Y WIDTH HEIGHT" (root coordinates) or "unmapped ..."
//   stack                  one line per top-level window, bottom to top: "TITLE|CLASS|MAPPED", the
//                          class as find takes it
//   windows                the same lines with the window id first: "0xID|TITLE|CLASS|MAPPED"
//   describe 0xID          what the window tells a window manager, as one JSON object: place
//                          and size, the _NET_WM_STATE atoms, the Motif decorations, the input
//                          hint, _NET_WM_USER_TIME, the minimum and maximum size, both strings
//                          of WM_CLASS (instance name and class name) and the icon (as below)
//   icon-of PNG            the icon a window would show for that picture, as describe gives a
//                          window's _NET_WM_ICON: "WIDTHxHEIGHT:DIGEST", one size after another
//                          joined by "," before the one digest of all their pixels
//   focus                  the window that has the input focus ("0xID", or "none", "root")
//   hold-focus             maps a window of its own, gives it the input focus, prints its id and
//                          keeps it until standard input ends: another application in use
//   window NAME CLASS      maps a window of its own titled "Pelnix" whose WM_CLASS is NAME and
//                          CLASS, prints its id and keeps it until standard input ends
//   screensaver ACTIVE     the session's screen saver on the session bus, answering GetActive with
//                          ACTIVE ("true" or "false"); prints "ready" once it has its name, then
//                          "asked" after each answer, and runs until standard input ends
//   notifications          the desktop's notification service on the session bus: prints
//                          "ready", then one JSON object per line for each notification asked
//                          for ({"notify": {"id", "app", "replaces", "icon", "summary", "body",
//                          "actions", "hints"}}, the hints' string values only); a line
//                          "activate ID" on standard input clicks notification ID (its default
//                          action). Runs until standard input ends
//   file-manager           the file manager's ShowItems on the session bus: prints "ready", then
//                          {"show_items": [URI...]} for each call; runs until standard input ends
//   own-name NAME          owns NAME on the session bus, prints "ready" once it has it and runs
//                          until standard input ends (a service that is there, and no more)
//   iconify CLASS          unmaps the window from outside, as a window manager does when it
//                          iconifies a window; "restore CLASS" maps it again
//   close CLASS [COUNT]    sends the window manager's close request (WM_DELETE_WINDOW), COUNT
//                          times in a row (default once)
//   drag CLASS URI...      drags the URIs with the pointer from a window of our own onto the
//                          centre of the window and drops them there
//   type TITLE TEXT        gives the keyboard focus to the shown top-level window of that title
//                          (a dialog of the application) and types TEXT on the keyboard through
//                          XTest; "\n" is Return, "\e" Escape, "\t" Tab, "\a" Control+A, "\v"
//                          Control+V, "\u" and "\d" the Up and Down arrows, "\b" Backspace
//                          (exit 1: no such window)
//   keys CLASS TEXT        the same into the main window of that class
//   paced-keys CLASS MS TEXT  the same with MS milliseconds between keys, printing for each key
//                          the wall-clock time (milliseconds since the epoch, CLOCK_REALTIME) at
//                          which the X server had its press and release
//   click CLASS X Y BUTTON gives the window the focus, moves the pointer to X,Y inside it and
//                          clicks BUTTON (1 left, 3 right) through XTest
//   wheel CLASS X Y BUTTON COUNT MS  the same with COUNT clicks of BUTTON MS milliseconds apart
//                          (4 a wheel notch up, 5 down), the pointer moved once
//   popups                 one line per shown override-redirect window on the screen (menus,
//                          tooltips), bottom to top: "0xID X Y WIDTH HEIGHT TYPE", TYPE being
//                          the window type without its prefix (POPUP_MENU, TOOLTIP) or "-"
//   clipboard TARGET=FILE...  owns the CLIPBOARD selection as a desktop program does after "Copy",
//                          offering each TARGET with the bytes of its FILE; prints "ready", then
//                          "sent TARGET" for each request answered, and runs until standard input
//                          ends. FILE "@silent" offers the target and hangs when asked for it
//                          (printing "asked TARGET"), as a program that stopped answering
//   capture 0xID PATH      writes what the shown window 0xID shows now as a PNG file
// The drag is a real XDND drag between two processes: this one is the source, driven through
// the XTest extension, and it waits for the target to accept before releasing the button.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window_lookup.hpp"

namespace {

struct Geometry {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Window> find(const char* cls) {
  auto window = pelnix::platform::find_window_by_class(cls);
  if (!window) return std::nullopt;
  return static_cast<Window>(*window);
}

Geometry geometry(Display* display, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  Window child = 0;
  Geometry out;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &out.x, &out.y, &child);
  out.viewable = attributes.map_state == IsViewable;
  out.width = attributes.width;
  out.height = attributes.height;
  return out;
}

int info(Display* display, const char* cls) {
  auto window = find(cls);
  if (!window) return 1;
  Geometry g = geometry(display, *window);
  std::printf("%s %d %d %d %d\n", g.viewable ? "viewable" : "unmapped", g.x, g.y, g.width,
              g.height);
  return 0;
}

std::optional<Window> window_id(const char* text) {
  char* end = nullptr;
  unsigned long id = std::strtoul(text, &end, 16);
  if (end == text || *end != '\0' || id == 0) return std::nullopt;
  return static_cast<Window>(id);
}

// The 32-bit items of a property (as longs, the Xlib way), or none when it is not set.
std::optional<std::vector<long>> property(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::vector<long> items;
  if (format == 32)
    items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  XFree(data);
  return items;
}

// Each size of an icon and a digest of its pixels (ARGB, as _NET_WM_ICON holds them): FNV-1a over
// the sizes and pixels. `items` is that property's: width, height, then width * height pixels, for
// each size in turn.
std::string icon_text(const std::vector<unsigned long>& items) {
  std::string sizes;
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  auto add = [&digest](unsigned long value) {
    for (int shift = 0; shift < 32; shift += 8) {
      digest ^= (value >> shift) & 0xff;
      digest *= 0x100000001b3ULL;
    }
  };
  for (std::size_t at = 0; at + 2 <= items.size();) {
    const unsigned long width = items[at], height = items[at + 1];
    if (items.size() - at - 2 < width * height) return "truncated";
    sizes += (sizes.empty() ? "" : ",") + std::to_string(width) + "x" + std::to_string(height);
    for (std::size_t i = at; i < at + 2 + width * height; ++i) add(items[i] & 0xffffffffUL);
    at += 2 + width * height;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return sizes + ":" + hex;
}

std::optional<std::string> window_icon(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 22,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      type == None || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands 32-bit items over as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::string text = icon_text(std::vector<unsigned long>(items, items + count));
  XFree(data);
  return text;
}

int icon_of_png(const char* path) {
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path, nullptr);
  if (loaded == nullptr) return 1;
  GdkPixbuf* picture = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  std::vector<unsigned long> items{static_cast<unsigned long>(width),
                                   static_cast<unsigned long>(height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      items.push_back((static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  g_object_unref(picture);
  std::printf("%s\n", icon_text(items).c_str());
  return 0;
}

std::string json_text(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

int describe(Display* display, Window window) {
  Geometry g = geometry(display, window);
  std::string state = "[";
  if (auto atoms = property(display, window, "_NET_WM_STATE")) {
    for (std::size_t i = 0; i < atoms->size(); ++i) {
      char* name = XGetAtomName(display, static_cast<Atom>((*atoms)[i]));
      state += std::string(i ? "," : "") + "\"" + (name ? name : "") + "\"";
      if (name) XFree(name);
    }
  }
  state += "]";
  // Motif hints: flags, functions, decorations, ...; decorations count only with flag 2.
  std::string decorations = "null";
  if (auto motif = property(display, window, "_MOTIF_WM_HINTS");
      motif && motif->size() >= 3 && ((*motif)[0] & 2))
    decorations = std::to_string((*motif)[2]);
  std::string input = "null";
  if (XWMHints* hints = XGetWMHints(display, window)) {
    if (hints->flags & InputHint) input = hints->input ? "true" : "false";
    XFree(hints);
  }
  std::string user_time = "null";
  if (auto time = property(display, window, "_NET_WM_USER_TIME"); time && !time->empty())
    user_time = std::to_string(static_cast<unsigned long>((*time)[0]));
  XSizeHints size{};
  long supplied = 0;
  XGetWMNormalHints(display, window, &size, &supplied);
  const bool has_min = size.flags & PMinSize, has_max = size.flags & PMaxSize;
  std::string wm_class = "null";
  if (XClassHint hint{}; XGetClassHint(display, window, &hint) != 0) {
    wm_class = "[" + json_text(hint.res_name ? hint.res_name : "") + "," +
               json_text(hint.res_class ? hint.res_class : "") + "]";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  const std::optional<std::string> icon = window_icon(display, window);
  std::printf(
      "{\"viewable\":%s,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"state\":%s,"
      "\"decorations\":%s,\"input\":%s,\"user_time\":%s,\"min\":[%d,%d],\"max\":[%d,%d],"
      "\"wm_class\":%s,\"icon\":%s}\n",
      g.viewable ? "true" : "false", g.x, g.y, g.width, g.height, state.c_str(),
      decorations.c_str(), input.c_str(), user_time.c_str(), has_min ? size.min_width : -1,
      has_min ? size.min_height : -1, has_max ? size.max_width : -1, has_max ? size.max_height : -1,
      wm_class.c_str(), icon ? json_text(icon->c_str()).c_str() : "null");
  return 0;
}

int focus(Display* display) {
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(display, &focused, &revert);
  if (focused == None) {
    std::puts("none");
  } else if (focused == PointerRoot || focused == DefaultRootWindow(display)) {
    std::puts("root");
  } else {
    std::printf("0x%lx\n", focused);
  }
  return 0;
}

// Maps a window of this process's own under that WM_CLASS and title, once it is mapped.
Window map_window(Display* display, const char* name, const char* cls, const char* title) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 120, 80, 0, 0, 0);
  XClassHint hint{const_cast<char*>(name), const_cast<char*>(cls)};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, title);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent event{}; event.type != MapNotify;) XNextEvent(display, &event);
  return window;
}

// Prints the window's id and keeps it until standard input ends.
int keep_window(Display* display, Window window) {
  XSync(display, False);
  std::printf("0x%lx\n", window);
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}

int hold_focus(Display* display) {
  Window window = map_window(display, "focus-holder", "FocusHolder", "Another application");
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  return keep_window(display, window);
}

// `text` as a JSON string.
std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void print_line(const std::string& line) {
  std::puts(line.c_str());
  std::fflush(stdout);
}

constexpr const char* kScreenSaverXml =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='GetActive'><arg type='b' direction='out'/></method>"
    "</interface></node>";

// Runs the GTK loop until standard input ends.
void run_until_input_ends() {
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
        gchar buffer[64];
        gsize read = 0;
        if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) ==
                G_IO_STATUS_NORMAL &&
            read > 0)
          return G_SOURCE_CONTINUE;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  g_io_channel_unref(input);
}

void print_ready(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

// Owns `name` on the session bus and answers nothing: what a service's presence alone tells.
int own_name(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 1;
  guint owned = g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, print_ready,
      [](GDBusConnection*, const gchar*, gpointer) { gtk_main_quit(); }, nullptr, nullptr);
  run_until_input_ends();
  g_bus_unown_name(owned);
  g_object_unref(bus);
  return 0;
}

int screen_saver(bool active) {
  static bool answer = active;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kScreenSaverXml, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (node == nullptr || bus == nullptr) return 1;
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(b)", answer ? TRUE : FALSE));
        print_line("asked");
      },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE, print_ready,
      [](GDBusConnection*, const gchar*, gpointer) { gtk_main_quit(); }, nullptr, nullptr);
  run_until_input_ends();
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}

// Serves `path` under `name` on the session bus with `xml`'s interface, calling `call` for each
// method, until standard input ends; `line` is handed each line read from standard input.
int serve(const char* name, const char* path, const char* xml,
          void (*call)(GDBusConnection*, const gchar*, GVariant*, GDBusMethodInvocation*),
          void (*line)(GDBusConnection*, const char*)) {
  static auto* method = call;
  static auto* on_line = line;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (node == nullptr || bus == nullptr) return 1;
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
         const gchar* method_name, GVariant* parameters, GDBusMethodInvocation* invocation,
         gpointer) { method(connection, method_name, parameters, invocation); },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, print_ready,
      [](GDBusConnection*, const gchar*, gpointer) { gtk_main_quit(); }, nullptr, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        gchar* text = nullptr;
        if (g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr) ==
            G_IO_STATUS_NORMAL) {
          g_strchomp(text);
          if (on_line != nullptr) on_line(static_cast<GDBusConnection*>(data), text);
          g_free(text);
          return G_SOURCE_CONTINUE;
        }
        g_free(text);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      bus);
  gtk_main();
  g_io_channel_unref(input);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}

constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

void on_notifications_call(GDBusConnection*, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
  static guint32 last_id = 0;
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The body's markup is read, as most servers do: the texts must come escaped.
    const gchar* capabilities[] = {"actions", "body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    const guint32 id = replaces != 0 ? replaces : ++last_id;
    std::string line =
        "{\"notify\": {\"id\": " + std::to_string(id) + ", \"app\": " + json_string(app) +
        ", \"replaces\": " + std::to_string(replaces) + ", \"icon\": " + json_string(icon) +
        ", \"summary\": " + json_string(summary) + ", \"body\": " + json_string(body) +
        ", \"actions\": [";
    const gchar* action = nullptr;
    for (bool first = true; g_variant_iter_next(actions, "&s", &action); first = false)
      line += (first ? "" : ", ") + json_string(action);
    line += "], \"hints\": {";
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    bool first = true;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        line += (first ? "" : ", ") + json_string(key) + ": " +
                json_string(g_variant_get_string(value, nullptr));
        first = false;
      }
      g_variant_unref(value);
    }
    line += "}}}";
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    print_line(line);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "shell-test", "pelnix", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// "activate ID": the person clicks the notification.
void on_notifications_line(GDBusConnection* bus, const char* line) {
  guint32 id = 0;
  if (std::sscanf(line, "activate %u", &id) != 1) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, "default"), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

void on_file_manager_call(GDBusConnection*, const gchar*, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::string line = "{\"show_items\": [";
  const gchar* uri = nullptr;
  for (bool first = true; g_variant_iter_next(uris, "&s", &uri); first = false)
    line += (first ? "" : ", ") + json_string(uri);
  line += "]}";
  g_variant_iter_free(uris);
  print_line(line);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

int map_state(Display* display, const char* cls, bool mapped) {
  auto window = find(cls);
  if (!window) return 1;
  if (mapped) {
    XMapWindow(display, *window);
  } else {
    XUnmapWindow(display, *window);
  }
  XSync(display, False);
  return 0;
}

// A window listed by XQueryTree may be destroyed before it is asked about; its BadWindow
// errors are taken here, and the window is left out, instead of ending the tool.
struct IgnoredErrors {
  IgnoredErrors() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  ~IgnoredErrors() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

// The top-level windows, bottom to top.
std::vector<Window> top_level_windows(Display* display) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  std::vector<Window> out(children, children + count);
  if (children) XFree(children);
  return out;
}

int stack(Display* display, bool ids) {
  const IgnoredErrors ignored;
  for (Window window : top_level_windows(display)) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) continue;
    char* name = nullptr;
    XFetchName(display, window, &name);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
      if (name) XFree(name);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      continue;
    }
    if (ids) std::printf("0x%lx|", window);
    std::printf("%s|%s|%d\n", name ? name : "", hint.res_name ? hint.res_name : "",
                attributes.map_state == IsViewable ? 1 : 0);
    if (name) XFree(name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return 0;
}

std::optional<Window> find_by_title(Display* display, const std::string& title) {
  const IgnoredErrors ignored;
  std::optional<Window> found;
  for (Window window : top_level_windows(display)) {
    if (found) break;
    char* name = nullptr;
    XFetchName(display, window, &name);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) != 0 && name && title == name &&
        attributes.map_state == IsViewable)
      found = window;
    if (name) XFree(name);
  }
  return found;
}

// One key press and release for a character, with Shift when the keymap puts it there (and
// Control when asked).
bool type_char(Display* display, char c, bool control, int pause_ms = 25, bool stamp = false) {
  KeySym sym = c == '\n'     ? XK_Return
               : c == '\x1b' ? XK_Escape
               : c == '\t'   ? XK_Tab
               : c == '\x01' ? XK_Up
               : c == '\x02' ? XK_Down
               : c == '\b'   ? XK_BackSpace
                             : static_cast<KeySym>(static_cast<unsigned char>(c));
  KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) return false;
  bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != sym &&
               XkbKeycodeToKeysym(display, code, 0, 1) == sym;
  KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  KeyCode control_code = XKeysymToKeycode(display, XK_Control_L);
  if (control) XTestFakeKeyEvent(display, control_code, True, 0);
  if (shift) XTestFakeKeyEvent(display, shift_code, True, 0);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  if (shift) XTestFakeKeyEvent(display, shift_code, False, 0);
  if (control) XTestFakeKeyEvent(display, control_code, False, 0);
  XSync(display, False);
  if (stamp) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(since_epoch).count());
    std::fflush(stdout);
  }
  // The dialog reads each key (and may complete the name) before the next one comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  return true;
}

void give_focus(Display* display, Window window) {
  // No window manager runs on the test display: the focus is given here.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int type_keys(Display* display, std::optional<Window> window, const std::string& text,
              int pause_ms = 25, bool stamp = false) {
  if (!window) return 1;
  give_focus(display, *window);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool control = false;
    if (c == '\\' && i + 1 < text.size() && std::strchr("neatvudb", text[i + 1]) != nullptr) {
      char escaped = text[++i];
      c = escaped == 'n'   ? '\n'
          : escaped == 'e' ? '\x1b'
          : escaped == 't' ? '\t'
          : escaped == 'u' ? '\x01'
          : escaped == 'd' ? '\x02'
          : escaped == 'b' ? '\b'
                           : escaped;
      control = escaped == 'a' || escaped == 'v';
    }
    if (!type_char(display, c, control, pause_ms, stamp)) {
      std::fprintf(stderr, "x11_tool: no key types %c\n", c);
      return 1;
    }
  }
  return 0;
}

int click(Display* display, const char* cls, int x, int y, unsigned int button, int count = 1,
          int pause_ms = 0) {
  auto window = find(cls);
  if (!window) return 1;
  Geometry g = geometry(display, *window);
  if (!g.viewable) return 1;
  give_focus(display, *window);
  XTestFakeMotionEvent(display, -1, g.x + x, g.y + y, 0);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int n = 0; n < count; ++n) {
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    XTestFakeButtonEvent(display, button, True, 0);
    XTestFakeButtonEvent(display, button, False, 0);
    XSync(display, False);
  }
  return 0;
}

int popups(Display* display) {
  const IgnoredErrors ignored;
  for (Window window : top_level_windows(display)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
    if (!attributes.override_redirect || attributes.map_state != IsViewable) continue;
    // GTK keeps small helper windows of its own mapped off the screen.
    if (attributes.x + attributes.width <= 0 || attributes.y + attributes.height <= 0) continue;
    std::string type = "-";
    if (auto types = property(display, window, "_NET_WM_WINDOW_TYPE"); types && !types->empty()) {
      if (char* name = XGetAtomName(display, static_cast<Atom>((*types)[0]))) {
        type = name;
        XFree(name);
        if (type.starts_with("_NET_WM_WINDOW_TYPE_"))
          type.erase(0, std::strlen("_NET_WM_WINDOW_TYPE_"));
      }
    }
    std::printf("0x%lx %d %d %d %d %s\n", window, attributes.x, attributes.y, attributes.width,
                attributes.height, type.c_str());
  }
  return 0;
}

// --- clipboard -----------------------------------------------------------------------------

struct Offer {
  std::string target;
  std::vector<guchar> bytes;
  bool silent;  // listed among the targets, but asked for it the owner never answers
};
// In place of a file: the target is offered and never answered.
constexpr std::string_view kSilent = "@silent";
std::vector<Offer> offers;

int own_clipboard(int argc, char** argv) {
  std::vector<GtkTargetEntry> targets;
  for (int i = 0; i < argc; ++i) {
    std::string target_and_file = argv[i];
    auto equals = target_and_file.rfind('=');
    if (equals == std::string::npos) return 2;
    const std::string file = target_and_file.substr(equals + 1);
    if (file == kSilent) {
      offers.push_back({target_and_file.substr(0, equals), {}, true});
      continue;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return 1;
    offers.push_back({target_and_file.substr(0, equals),
                      std::vector<guchar>(contents, contents + length), false});
    g_free(contents);
  }
  for (std::size_t i = 0; i < offers.size(); ++i)
    targets.push_back({offers[i].target.data(), 0, static_cast<guint>(i)});
  auto get = [](GtkClipboard*, GtkSelectionData* data, guint index, gpointer) {
    const Offer& offer = offers[index];
    if (offer.silent) {
      std::printf("asked %s\n", offer.target.c_str());
      std::fflush(stdout);
      // Stuck as a hung program is: nothing more is answered, ever.
      for (;;) g_usleep(G_USEC_PER_SEC);
    }
    gtk_selection_data_set(data, gdk_atom_intern(offer.target.c_str(), FALSE), 8,
                           offer.bytes.data(), static_cast<gint>(offer.bytes.size()));
    std::printf("sent %s\n", offer.target.c_str());
    std::fflush(stdout);
  };
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                   get, nullptr, nullptr))
    return 1;
  std::puts("ready");
  std::fflush(stdout);
  run_until_input_ends();
  return 0;
}

// A window of any client, as the X server shows it now, into a PNG file.
int capture(Display* display, Window window, const char* path) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    return 1;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
  if (foreign == nullptr) return 1;
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(foreign, 0, 0, attributes.width, attributes.height);
  g_object_unref(foreign);
  if (picture == nullptr) return 1;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(picture, path, "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    std::fprintf(stderr, "x11_tool: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}

int close_window(Display* display, const char* cls, int count) {
  auto window = find(cls);
  if (!window) return 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  for (int i = 0; i < count; ++i) XSendEvent(display, *window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

// --- drag ----------------------------------------------------------------------------------

struct Drag {
  std::vector<std::string> uris;
  int target_x = 0, target_y = 0;
  int step = 0;
  GdkDragContext* context = nullptr;
  bool ended = false;
  bool released = false;
  int result = 1;
};

Drag drag;

constexpr int kSourceX = 20, kSourceY = 20;  // inside our 80 by 80 source window at 0,0
constexpr int kMoves = 12;
constexpr int kMaxWaitSteps = 600;  // steps of 20 ms waiting for the target to accept

void fake_motion(int x, int y) {
  XTestFakeMotionEvent(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), -1, x, y, 0);
}
void fake_button(bool press) {
  XTestFakeButtonEvent(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), 1, press, 0);
}

gboolean drive(gpointer) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int step = drag.step++;
  if (drag.ended) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (step == 0) {
    fake_motion(kSourceX, kSourceY);
  } else if (step == 1) {
    fake_button(true);
  } else if (step < 2 + kMoves) {
    int k = step - 1;
    fake_motion(kSourceX + (drag.target_x - kSourceX) * k / kMoves,
                kSourceY + (drag.target_y - kSourceY) * k / kMoves);
  } else if (!drag.released) {
    bool accepted = drag.context && gdk_drag_context_get_selected_action(drag.context) != 0;
    if (accepted) {
      fake_button(false);
      drag.released = true;
    } else if (step > kMaxWaitSteps) {
      std::fputs("x11_tool: the target never accepted the drag\n", stderr);
      fake_button(false);
      drag.released = true;
    } else {
      // Small moves keep XdndPosition messages going until the target answers.
      fake_motion(drag.target_x + (step % 2), drag.target_y);
    }
  } else if (step > kMaxWaitSteps * 2) {
    std::fputs("x11_tool: the drag never ended\n", stderr);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  XFlush(display);
  return G_SOURCE_CONTINUE;
}

int drag_onto(Display* display, const char* cls, int argc, char** argv) {
  auto window = find(cls);
  if (!window) return 1;
  Geometry g = geometry(display, *window);
  if (!g.viewable) return 1;
  drag.target_x = g.x + g.width / 2;
  drag.target_y = g.y + g.height / 2;
  for (int i = 0; i < argc; ++i) drag.uris.emplace_back(argv[i]);

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 80, 80);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& uri : drag.uris) list.push_back(uri.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
      }),
      nullptr);
  g_signal_connect(box, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer) { drag.context = c; }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     drag.ended = true;
                     drag.result = 0;
                   }),
                   nullptr);
  g_signal_connect(source, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     g_timeout_add(20, drive, nullptr);
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(source);
  gtk_main();
  return drag.result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  std::string command = argv[1];
  if (command == "find" && argc == 3) {
    auto window = find(argv[2]);
    if (!window) return 1;
    std::printf("0x%lx\n", *window);
    return 0;
  }
  if (command == "info" && argc == 3) return info(display, argv[2]);
  if (command == "stack") return stack(display, false);
  if (command == "windows") return stack(display, true);
  if (command == "describe" && argc == 3) {
    auto window = window_id(argv[2]);
    return window ? describe(display, *window) : 2;
  }
  if (command == "icon-of" && argc == 3) return icon_of_png(argv[2]);
  if (command == "focus") return focus(display);
  if (command == "hold-focus") return hold_focus(display);
  if (command == "window" && argc == 4)
    return keep_window(display, map_window(display, argv[2], argv[3], "Pelnix"));
  if (command == "own-name" && argc == 3) return own_name(argv[2]);
  if (command == "screensaver" && argc == 3) return screen_saver(std::string(argv[2]) == "true");
  if (command == "notifications")
    return serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 kNotificationsXml, on_notifications_call, on_notifications_line);
  if (command == "file-manager")
    return serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                 on_file_manager_call, nullptr);
  if ((command == "iconify" || command == "restore") && argc == 3)
    return map_state(display, argv[2], command == "restore");
  if (command == "close" && (argc == 3 || argc == 4)) {
    return close_window(display, argv[2], argc == 4 ? std::atoi(argv[3]) : 1);
  }
  if (command == "drag" && argc >= 4) return drag_onto(display, argv[2], argc - 3, argv + 3);
  if (command == "type" && argc == 4)
    return type_keys(display, find_by_title(display, argv[2]), argv[3]);
  if (command == "keys" && argc == 4) return type_keys(display, find(argv[2]), argv[3]);
  if (command == "paced-keys" && argc == 5)
    return type_keys(display, find(argv[2]), argv[4], std::atoi(argv[3]), true);
  if (command == "click" && argc == 6) {
    return click(display, argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                 static_cast<unsigned>(std::atoi(argv[5])));
  }
  if (command == "wheel" && argc == 8) {
    return click(display, argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                 static_cast<unsigned>(std::atoi(argv[5])), std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (command == "popups") return popups(display);
  if (command == "clipboard" && argc >= 3) return own_clipboard(argc - 2, argv + 2);
  if (command == "capture" && argc == 4) {
    auto window = window_id(argv[2]);
    return window ? capture(display, *window, argv[3]) : 2;
  }
  return 2;
}
