// The picture on the system clipboard, for the page's paste. WebKitGTK hands a paste event no
// image from the system clipboard (its items and files stay empty), and its asynchronous
// clipboard reads PNG only; so the page asks here when a paste brought it no picture. A
// clipboard that offers text is left to the engine's own paste, which inserts the text.
//
// The clipboard is the person's, so the page gets its picture only for a paste the person made:
// the shell sees the paste keys on their way to the web view and the menu's Paste when it is
// chosen, and each lets the window's page ask once, soon after.

#include <array>
#include <chrono>
#include <cstring>

#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

// The formats the pasted-image checks accept, in the order they are preferred.
constexpr std::array<const char*, 5> kImageTargets = {"image/png", "image/jpeg", "image/gif",
                                                      "image/webp", "image/bmp"};

// From the person's paste to the page's ask: the paste event runs in the web process and the ask
// comes back here, which a busy machine may take seconds for.
constexpr auto kPasteGrace = std::chrono::seconds(10);

void grant(PageWindow& window) {
  window.paste_until = std::chrono::steady_clock::now() + kPasteGrace;
}

// Control+V, Shift+Insert and the Paste key, as GTK's text fields and WebKit's editor take them;
// for a layout whose letters are not Latin, the key's meaning in the first layout group counts
// too, as it does for their shortcuts.
bool is_paste_key(const GdkEventKey& key) {
  const guint modifiers = key.state & gtk_accelerator_get_default_mod_mask();
  guint latin = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(key.window));
  gdk_keymap_translate_keyboard_state(keymap, key.hardware_keycode,
                                      static_cast<GdkModifierType>(key.state), 0, &latin, nullptr,
                                      nullptr, nullptr);
  auto is = [&](guint wanted) { return key.keyval == wanted || latin == wanted; };
  if (is(GDK_KEY_Paste)) return true;
  if (modifiers == GDK_SHIFT_MASK && (is(GDK_KEY_Insert) || is(GDK_KEY_KP_Insert))) return true;
  return (modifiers & GDK_CONTROL_MASK) != 0 && (modifiers & GDK_MOD1_MASK) == 0 &&
         (is(GDK_KEY_v) || is(GDK_KEY_V));
}

// Before the web view's own handling, which it is left to.
gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer data) {
  if (is_paste_key(*key)) grant(*static_cast<PageWindow*>(data));
  return FALSE;
}

void on_menu_paste(GSimpleAction*, GVariant*, gpointer data) {
  grant(*static_cast<PageWindow*>(data));
}

struct PendingRead {
  std::weak_ptr<Shell> shell;
  GObjectPtr<WebKitURISchemeRequest> request;
  const char* target = nullptr;
};

// The picture's bytes under its media type; no bytes when there is no picture to paste.
void answer(WebKitURISchemeRequest* request, std::string_view type,
            std::vector<std::uint8_t> bytes) {
  finish_scheme_request(request, 200, type, {{"Cache-Control", "no-store"}}, std::move(bytes));
}

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(user));
  if (pending->shell.expired()) return;
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (bytes == nullptr || length <= 0) {
    answer(pending->request.get(), "application/octet-stream", {});
    return;
  }
  answer(pending->request.get(), pending->target, std::vector<std::uint8_t>(bytes, bytes + length));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(user));
  if (pending->shell.expired()) return;
  if (atoms != nullptr && count > 0 && !gtk_targets_include_text(atoms, count)) {
    for (const char* target : kImageTargets) {
      GdkAtom wanted = gdk_atom_intern_static_string(target);
      for (gint i = 0; i < count; ++i) {
        if (atoms[i] != wanted) continue;
        pending->target = target;
        gtk_clipboard_request_contents(clipboard, wanted, on_contents, pending.release());
        return;
      }
    }
  }
  answer(pending->request.get(), "application/octet-stream", {});
}

}  // namespace

void watch_pastes(PageWindow& window) {
  g_signal_connect(window.web_view, "key-press-event", G_CALLBACK(on_key_press), &window);
}

void pasted_from_menu(PageWindow& window, WebKitContextMenuItem* paste) {
  // The item's action is the one the engine's menu activates when Paste is chosen.
  if (GAction* action = webkit_context_menu_item_get_gaction(paste))
    g_signal_connect(action, "activate", G_CALLBACK(on_menu_paste), &window);
}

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
  const bool pasting =
      window->paste_until && std::chrono::steady_clock::now() <= *window->paste_until;
  window->paste_until.reset();
  if (!pasting) {
    finish_scheme_request(request, 403, "text/plain", {}, text_body("No paste is under way."));
    return;
  }
  GtkClipboard* clipboard = gtk_widget_get_clipboard(window->window, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, on_targets,
                                new PendingRead{shell.weak_from_this(), retain(request), nullptr});
}

}  // namespace pelnix::shell
