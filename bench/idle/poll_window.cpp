// The round trips alone: a plain GTK window with a WebKitGTK web view whose page makes the three
// polls of a signed-in idle page and nothing else, each the same time after its previous call
// ended (sync 1700 ms, transfers 450 ms, private rooms 500 ms), through a script message handler
// with reply as the application's bridge does; the handler answers each at once on the main
// thread with the text the application answers for an account with nothing in it, and the page
// compares that text with the previous answer and parses nothing. It prints "first-script" once
// the first call arrives. Closing the window hides it, as closing to the tray does.
//   bench_poll_window WINDOW_CLASS

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

bool seen = false;

// The idle answers, in the envelope the application's bridge unwraps; an unchanged sync pass
// leaves out the directory and the recalled list the page already holds.
constexpr const char* kSync =
    R"({"ok":{"directory":null,"recalled":null,"server_now":1700000000000,)"
    R"("last_seq":0,"latest_ai_seq":0,"revision":1}})";
constexpr const char* kTransfers = R"({"ok":[]})";
constexpr const char* kPrivateRooms = R"({"ok":{"rooms":[],"prompt":null}})";

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer) {
  if (!seen) {
    seen = true;
    std::puts("first-script");
    std::fflush(stdout);
  }
  char* name = jsc_value_to_string(value);
  const char* text = std::strcmp(name, "sync") == 0        ? kSync
                     : std::strcmp(name, "transfers") == 0 ? kTransfers
                                                           : kPrivateRooms;
  g_free(name);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

constexpr const char* kPage =
    "<!doctype html><title>polls</title><script>"
    "const handler = window.webkit.messageHandlers.bench;"
    "function poll(name, ms) {"
    "  let last = null;"
    "  const run = () => handler.postMessage(name).then((text) => {"
    "    if (text !== last) last = text;"
    "    setTimeout(run, ms);"
    "  });"
    "  run();"
    "}"
    "poll('sync', 1700); poll('transfers', 450); poll('private_list', 500);"
    "</script>";

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_call),
                   nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(window), argv[1], argv[1]);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_default_size(GTK_WINDOW(window), 1190, 790);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
