// What the desktop shows of the account outside the window: notifications of new messages
// through the freedesktop Notifications service, and links and saved files opened in the
// desktop's own applications (the file manager's ShowItems for a file's folder).

#include <gio/gio.h>

#include <string>

#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kCallLimitMs = 5000;
// Characters of a message's text that its notification shows.
constexpr glong kNoticeTextLimit = 120;

// The start of `text` on one line: runs of white space become one space, and a text longer than
// `limit` characters is cut there with an ellipsis.
std::string one_line_start(std::string_view text, glong limit) {
  std::string out;
  glong count = 0;
  bool space = false;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_isspace(c)) {
      space = !out.empty();
      continue;
    }
    if (count == limit) {
      out += "\u2026";
      break;
    }
    if (space) {
      out += ' ';
      ++count;
      space = false;
    }
    out.append(p, static_cast<const char*>(g_utf8_next_char(p)));
    ++count;
  }
  return out;
}

// The text as a notification server that reads markup in the body shows it literally.
std::string escaped(const std::string& text, bool markup) {
  if (!markup) return text;
  gchar* escaped_text = g_markup_escape_text(text.c_str(), -1);
  std::string out = escaped_text;
  g_free(escaped_text);
  return out;
}

// One notice on its way to the server, across its two calls.
struct PendingNotice {
  std::weak_ptr<Shell> shell;
  MessageNotice notice;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotice> pending(static_cast<PendingNotice*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    g_printerr("pelnix: the notification was not shown: %s\n", error->message);
    g_error_free(error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (auto shell = pending->shell.lock()) {
    std::erase_if(shell->notices_shown,
                  [&](const auto& entry) { return entry.second == pending->notice.conversation; });
    shell->notices_shown[id] = std::move(pending->notice.conversation);
  }
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotice> pending(static_cast<PendingNotice*>(data));
  auto shell = pending->shell.lock();
  GDBusConnection* bus = G_DBUS_CONNECTION(source);
  GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
  // No server answers: the desktop shows no notifications, and none is sent.
  if (reply == nullptr) return;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  while (g_variant_iter_next(capabilities, "&s", &capability))
    markup = markup || g_strcmp0(capability, "body-markup") == 0;
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  if (shell == nullptr) return;

  const MessageNotice& notice = pending->notice;
  const std::string sender = without_bidi_controls(notice.sender);
  const std::string text = one_line_start(without_bidi_controls(notice.text), kNoticeTextLimit);
  const std::string summary = one_line_start(without_bidi_controls(notice.title), kNoticeTextLimit);
  const std::string body = text.empty() ? "New message from " + escaped(sender, markup)
                                        : escaped(sender, markup) + ": " + escaped(text, markup);
  guint32 replaces = 0;
  for (const auto& [id, conversation] : shell->notices_shown) {
    if (conversation == notice.conversation) replaces = id;
  }

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(PELNIX_APP_ID));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  g_dbus_connection_call(
      bus, kNotifications, kNotificationsPath, kNotifications, "Notify",
      g_variant_new("(susssasa{sv}i)", "Pelnix", replaces, shell->icon_path.c_str(),
                    summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, on_notified,
      pending.release());
}

// A click on a notification of ours (its default action, or "Open" where a server lists the
// actions) brings the window back with that conversation.
void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  auto shown = shell.notices_shown.find(id);
  if (shown == shell.notices_shown.end() || g_strcmp0(action, "default") != 0) return;
  show_main_window(shell, GDK_CURRENT_TIME);
  shell.emit_to(std::string(kMainLabel), "open-conversation", json_quote(shown->second));
}

void on_notification_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
  guint32 id = 0;
  guint32 reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  static_cast<Shell*>(data)->notices_shown.erase(id);
}

// The session bus, connected on first use with the notifications' signals followed; null without
// one.
GDBusConnection* session_bus(Shell& shell) {
  if (shell.notice_bus != nullptr || shell.notice_bus_failed) return shell.notice_bus;
  GError* error = nullptr;
  shell.notice_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (shell.notice_bus == nullptr) {
    g_printerr("pelnix: no session bus for notifications: %s\n", error->message);
    g_error_free(error);
    shell.notice_bus_failed = true;
    return nullptr;
  }
  shell.notice_signals[0] = g_dbus_connection_signal_subscribe(
      shell.notice_bus, kNotifications, kNotifications, "ActionInvoked", kNotificationsPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, &shell, nullptr);
  shell.notice_signals[1] = g_dbus_connection_signal_subscribe(
      shell.notice_bus, kNotifications, kNotifications, "NotificationClosed", kNotificationsPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed, &shell, nullptr);
  return shell.notice_bus;
}

Result<> show_uri(Shell& shell, const std::string& uri, std::string_view what) {
  PageWindow* main = shell.find_window(kMainLabel);
  GError* error = nullptr;
  if (gtk_show_uri_on_window(main == nullptr ? nullptr : GTK_WINDOW(main->window), uri.c_str(),
                             GDK_CURRENT_TIME, &error) == FALSE) {
    std::string message = error->message;
    g_error_free(error);
    return fail("Could not open " + std::string(what) + ": " + message);
  }
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return fail("Could not open " + path.string() + ": " + message);
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

struct PendingShow {
  std::weak_ptr<Shell> shell;
  std::filesystem::path folder;
};

// Without a file manager that answers ShowItems, the folder opens in whatever opens folders.
void on_items_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  auto shell = pending->shell.lock();
  if (shell == nullptr) return;
  Result<std::string> uri = file_uri(pending->folder);
  Result<> opened = uri ? show_uri(*shell, *uri, pending->folder.string())
                        : Result<>(std::unexpected(uri.error()));
  if (!opened) g_printerr("pelnix: %s\n", opened.error().message().c_str());
}

}  // namespace

// The bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// taken out of valid UTF-8 text.
std::string without_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char* p = text.data(); p < text.data() + text.size();) {
    const char* next = g_utf8_find_next_char(p, text.data() + text.size());
    if (next == nullptr) next = text.data() + text.size();
    gunichar c = g_utf8_get_char_validated(p, next - p);
    bool control = c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
                   (c >= 0x2066 && c <= 0x2069);
    if (!control) out.append(p, next);
    p = next;
  }
  return out;
}

void Shell::show_message_notice(MessageNotice notice) {
  post_to_shell(weak_from_this(), [notice = std::move(notice)](Shell& shell) mutable {
    GDBusConnection* bus = session_bus(shell);
    if (bus == nullptr) return;
    // The window asks for attention too, until it has the focus again.
    PageWindow* main = shell.find_window(kMainLabel);
    if (main != nullptr && gtk_window_is_active(GTK_WINDOW(main->window)) == FALSE)
      gtk_window_set_urgency_hint(GTK_WINDOW(main->window), TRUE);
    // The server's capabilities first: one that reads markup in the body gets the texts escaped.
    g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications,
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, on_capabilities,
                           new PendingNotice{shell.weak_from_this(), std::move(notice)});
  });
}

void close_notice_bus(Shell& shell) {
  if (shell.notice_bus == nullptr) return;
  for (guint& signal : shell.notice_signals) {
    if (signal != 0)
      g_dbus_connection_signal_unsubscribe(shell.notice_bus, std::exchange(signal, 0));
  }
  g_clear_object(&shell.notice_bus);
}

void Shell::open_link(std::string url, ShellAnswer<Result<>> answer) {
  ask_main<Result<>>(
      *this,
      [url = std::move(url)](Shell& shell) -> Result<> {
        // Checked here too: nothing but a web or mail link leaves the page this way.
        if (!is_external_link(url)) return fail("Only web and mail links open.");
        return show_uri(shell, url, "the link");
      },
      std::move(answer));
}

void Shell::open_file(std::filesystem::path file, bool in_folder, ShellAnswer<Result<>> answer) {
  ask_main<Result<>>(
      *this,
      [file = std::move(file), in_folder](Shell& shell) -> Result<> {
        std::string uri = PELNIX_TRY(file_uri(file));
        if (!in_folder) return show_uri(shell, uri, file.string());
        GDBusConnection* bus = session_bus(shell);
        if (bus == nullptr) {
          std::string folder = PELNIX_TRY(file_uri(file.parent_path()));
          return show_uri(shell, folder, file.parent_path().string());
        }
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri.c_str());
        g_dbus_connection_call(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                               g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kCallLimitMs, nullptr, on_items_shown,
                               new PendingShow{shell.weak_from_this(), file.parent_path()});
        return {};
      },
      std::move(answer));
}

}  // namespace pelnix::shell
