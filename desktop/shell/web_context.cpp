#include <string>

#include "core/util/private_files.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

void on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
  handle_page_request(*static_cast<Shell*>(data), request);
}

void on_media_scheme(WebKitURISchemeRequest* request, gpointer data) {
  handle_media_scheme_request(*static_cast<Shell*>(data), request);
}

// The driver asks for a browsing context; it gets the main window's web view, which was created
// as controlled by automation.
GtkWidget* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
  PageWindow* main = static_cast<Shell*>(data)->find_window(kMainLabel);
  return main ? GTK_WIDGET(main->web_view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Pelnix");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), data);
}

}  // namespace

Result<> create_web_context(Shell& shell) {
  std::filesystem::path folder = shell.data_dir / "webview";
  // The web view's storage sits in the data directory too: owner-only before WebKit fills it.
  (void)make_private_folder(folder);
  std::string data_folder = folder.string();
  std::string cache_folder = (folder / "cache").string();
  auto* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_folder.c_str(),
                   "base-cache-directory", cache_folder.c_str(), nullptr));
  shell.web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (shell.web_context == nullptr) return fail("Could not create the web view's context.");

  // One page, served from memory: no back-forward page cache to keep alive.
  webkit_web_context_set_cache_model(shell.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string page_scheme(kPageScheme);
  std::string media_scheme(kMediaScheme);
  webkit_web_context_register_uri_scheme(shell.web_context, page_scheme.c_str(), on_page_scheme,
                                         &shell, nullptr);
  webkit_web_context_register_uri_scheme(shell.web_context, media_scheme.c_str(), on_media_scheme,
                                         &shell, nullptr);
  // Secure schemes give the page a secure context and keep media loads from counting as mixed
  // content.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, media_scheme.c_str());

  if (shell.automation) {
    webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
    g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started),
                     &shell);
  }
  return {};
}

}  // namespace pelnix::shell
