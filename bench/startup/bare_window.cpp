// The baseline: a plain GTK window with a WebKitGTK web view showing the application's page from
// its folder (ui/dist), on the page's own origin and with the web view settings the shell uses,
// and the least bridge the page needs: `listen` keeps nothing, `invokeRaw` resolves with null,
// and `invoke` answers `preferences` with what the application answers on a fresh data
// directory, everything else with null. It prints "first-script" on stdout when the page's first
// call arrives.
//   bare_window PAGE_FOLDER DATA_FOLDER

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/shell/face/page_origin.hpp"

namespace {

std::string folder;
bool seen = false;

// As the application serves the page: the same origin and the same policy on every response.
const std::string kScheme(pelnix::shell::kPageScheme);
const std::string kPolicy(pelnix::shell::kContentSecurityPolicy);

// The application's answer on a data directory without preferences and with a tray icon.
constexpr const char* kPreferences =
    R"({"server":"https://chat.pelnix.app/","private_quiet":false,)"
    R"("official_server":"https://chat.pelnix.app/","tray_available":true})";

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = folder + webkit_uri_scheme_request_get_path(request);
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer) {
  if (!seen) {
    seen = true;
    std::puts("first-script");
    std::fflush(stdout);
  }
  JSCValue* name = jsc_value_object_get_property(value, "name");
  char* text = jsc_value_to_string(name);
  const char* answer_json = std::strcmp(text, "preferences") == 0 ? kPreferences : "null";
  g_free(text);
  g_object_unref(name);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), answer_json);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

constexpr const char* kShim =
    "Object.defineProperty(window, 'pelnix', { value: Object.freeze({"
    " window: 'main',"
    " invoke: (name, args) => window.webkit.messageHandlers.bench"
    "   .postMessage({ name: String(name), args: JSON.stringify(args === undefined ? {} : args) })"
    "   .then((text) => JSON.parse(text)),"
    " invokeRaw: () => Promise.resolve(null),"
    " listen: () => () => {} }) });";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) return 2;
  folder = argv[1];
  std::string data_folder = argv[2];
  std::string cache_folder = data_folder + "/cache";
  auto* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_folder.c_str(),
                   "base-cache-directory", cache_folder.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme.c_str(), serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme.c_str());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_call),
                   nullptr);
  WebKitUserScript* shim =
      webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1190, 790);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string entry(pelnix::shell::kPageOrigin);
  entry.append("/").append(pelnix::shell::kPageEntry);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), entry.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
