// The picture on the system clipboard, for the page's paste. WebKitGTK hands a paste event no
// image from the system clipboard (its items and files stay empty), and its asynchronous
// clipboard reads PNG only; so the page asks here when a paste brought it no picture. A
// clipboard that offers text is left to the engine's own paste, which inserts the text.

#include <array>
#include <cstring>

#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

// The formats the pasted-image checks accept, in the order they are preferred.
constexpr std::array<const char*, 5> kImageTargets = {"image/png", "image/jpeg", "image/gif",
                                                      "image/webp", "image/bmp"};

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
  GtkClipboard* clipboard = gtk_widget_get_clipboard(window->window, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, on_targets,
                                new PendingRead{shell.weak_from_this(), retain(request), nullptr});
}

}  // namespace pelnix::shell
