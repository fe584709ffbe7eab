// The tray icon, as a StatusNotifier item through libayatana-appindicator. An indicator has no
// double-click: the menu opens on the host's default clicks, and "Show Pelnix" (also the
// indicator's secondary activation, a middle click on most hosts) brings the window back.

#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "core/util/atomic_file.hpp"
#include "core/util/sha256.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr const char* kMenuId = "pelnix-menu-id";
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

struct MenuEntry {
  const char* id;
  const char* text;
};
constexpr MenuEntry kMenu[] = {{"show-pelnix", "Show Pelnix"}, {"exit-pelnix", "Exit Pelnix"}};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuId));
  if (id != nullptr) on_tray_menu_event(*static_cast<Shell*>(data), id);
}

// An indicator takes its icon from a file, so the embedded icon is written out once per distinct
// content, in the user's runtime folder.
Result<std::filesystem::path> write_icon_file(const std::vector<std::uint8_t>& png) {
  std::string digest =
      sha256_hex(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  std::filesystem::path folder =
      std::filesystem::path(g_get_user_runtime_dir()) / ("pelnix-icon-" + digest.substr(0, 16));
  std::filesystem::path file = folder / "pelnix.png";
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) == png.size() && !ec) return file;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Could not create " + folder.string() + ": " + ec.message() + ".");
  auto written = write_file_atomic(
      file, std::span<const char>(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
  if (!written) return std::unexpected(std::move(written).error());
  return file;
}

}  // namespace

Result<> build_tray(Shell& shell) {
  std::filesystem::path icon = PELNIX_TRY(
      with_context(write_icon_file(shell.context.icon_png), "Could not build the tray icon."));

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const MenuEntry& entry : kMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
    g_object_set_data(G_OBJECT(item), kMenuId, const_cast<char*>(entry.id));
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (show_item == nullptr) show_item = item;
  }
  gtk_widget_show_all(menu);

  // The icon goes by its absolute path: the library's icon theme path is not used because its
  // fallback tray icon reads past the theme's search path list when one is set.
  AppIndicator* indicator =
      app_indicator_new("pelnix", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("Could not build the tray icon.");
  app_indicator_set_icon_full(indicator, icon.c_str(), "Pelnix");
  // The same picture while messages wait: the item's status tells it, and the title counts them.
  app_indicator_set_attention_icon_full(indicator, icon.c_str(), "Pelnix: unread messages");
  app_indicator_set_title(indicator, "Pelnix");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  shell.tray = G_OBJECT(indicator);
  shell.icon_path = icon;
  // The indicator is announced over the session bus to the status-notifier watcher, which the
  // panel that shows icons runs (or a helper for it). A bus alone shows nothing: without a
  // watcher, as on a stock desktop without such a panel, or without a bus, no icon can be seen.
  // Without a bus the name is reported as gone at once.
  shell.tray_host_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        tray_host_changed(*static_cast<Shell*>(data), true);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        tray_host_changed(*static_cast<Shell*>(data), false);
      },
      &shell, nullptr);
  return {};
}

void tray_host_changed(Shell& shell, bool shown) {
  const bool was = shell.tray_shown.exchange(shown);
  if (was == shown) return;
  // A window hidden to a tray that has gone would have no way back: it shows again.
  if (!shown) {
    PageWindow* main = shell.find_window(kMainLabel);
    if (main != nullptr && !gtk_widget_get_visible(main->window))
      show_main_window(shell, GDK_CURRENT_TIME);
  }
  // What the page offers (the close question, the settings) follows.
  shell.emit_to(std::string(kMainLabel), "tray-available", shown ? "true" : "false");
}

// The tray item's title names the account, so two instances can be told apart, and how many
// messages wait unread; the handle is someone's own text, shown without the bidirectional
// controls that would reorder it. Hosts show the title as the item's tooltip (the indicator
// offers no tooltip of its own), and its status asks for attention while messages wait. The main
// window's title counts them too.
void show_unread_state(Shell& shell) {
  const std::string unread =
      shell.unread > 0 ? " (" + std::to_string(shell.unread) + " unread)" : std::string();
  if (shell.tray != nullptr) {
    std::string title = shell.account_handle.empty()
                            ? "Pelnix"
                            : "Pelnix: " + without_bidi_controls(shell.account_handle);
    title += unread;
    app_indicator_set_title(APP_INDICATOR(shell.tray), title.c_str());
    app_indicator_set_status(APP_INDICATOR(shell.tray), shell.unread > 0
                                                            ? APP_INDICATOR_STATUS_ATTENTION
                                                            : APP_INDICATOR_STATUS_ACTIVE);
  }
  if (PageWindow* main = shell.find_window(kMainLabel); main != nullptr) {
    const std::string title = shell.context.windows.front().title + unread;
    gtk_window_set_title(GTK_WINDOW(main->window), title.c_str());
  }
}

void Shell::show_account(std::string_view handle) {
  post_to_shell(weak_from_this(), [handle = std::string(handle)](Shell& s) {
    s.account_handle = handle;
    show_unread_state(s);
  });
}

void Shell::show_unread(std::int64_t count) {
  post_to_shell(weak_from_this(), [count](Shell& s) {
    if (s.unread == count) return;
    s.unread = count;
    show_unread_state(s);
  });
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
  if (id == "show-pelnix") {
    show_main_window(shell, gtk_get_current_event_time());
  } else if (id == "exit-pelnix") {
    start_exit_task(shell);
  }
}

}  // namespace pelnix::shell
