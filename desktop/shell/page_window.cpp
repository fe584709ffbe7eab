#include <string>

#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/data_dir.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

// Every navigation of a page window, of any frame, must stay on the page origin; new windows
// are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !main_navigation_allowed(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// The engine's menu is a browser's (Back, Forward, Stop, Reload, links, images, media). Of it
// only the editing items stay, where the engine offers them: in a field and over selected text,
// as in other GTK programs. With none of them left no menu opens; the page's own menus (a
// message's) are the page's. Paste is the shell's own, in the engine's item's place: it pastes
// as the keys do (see paste_menu_item).
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView* web_view, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult*, gpointer data) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(entry);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_PASTE) {
      const gint place = g_list_index(webkit_context_menu_get_items(menu), entry);
      webkit_context_menu_insert(menu, paste_menu_item(*static_cast<Shell*>(data), web_view, entry),
                                 place);
      webkit_context_menu_remove(menu, entry);
    } else if (!is_editing_action(action)) {
      webkit_context_menu_remove(menu, entry);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A page whose web process ended under it (a crash, the memory limit) starts over; the page
// then learns from the back end which session is running.
void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (PageWindow* page = static_cast<Shell*>(data)->window_of(web_view)) {
    ++page->page_generation;
    forget_secret_fields(*page);
  }
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(web_view);
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  if (PageWindow* page = static_cast<Shell*>(data)->window_of(web_view)) {
    ++page->page_generation;
    forget_secret_fields(*page);
  }
}

void on_window_destroy(GtkWidget* window, gpointer data) {
  static_cast<Shell*>(data)->forget_window(window);
}

void add_bridge(WebKitUserContentManager* content, const std::string& label) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on `"(" + text + ");"`.
  std::string source(kBridgeScript);
  source.append("(").append(json_quote(label)).append(");");
  const char* allow[] = {"pelnix://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

Result<PageWindow*> create_page_window(Shell& shell, const WindowConfig& config,
                                       const std::string* window_class) {
  auto page = std::make_unique<PageWindow>();
  page->label = config.label;
  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (page->window == nullptr) return fail("Could not create the window " + config.label + ".");
  GtkWindow* window = GTK_WINDOW(page->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.inner.width, config.inner.height);
  if (config.popup) apply_popup_look(window);
  if (window_class != nullptr) {
    // The only GTK 3 call that names WM_CLASS before the window is realised. The instance name
    // is the class another start looks for; the class name stays the application's id, as on
    // the other windows (run_desktop sets it as the program class).
    const std::string application(kApplicationId);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window, window_class->c_str(), application.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  page->content = webkit_user_content_manager_new();
  add_bridge(page->content, config.label);
  install_command_channel(shell, *page);

  bool controlled = shell.automation && config.label == kMainLabel;
  page->web_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "user-content-manager", page->content,
      "is-controlled-by-automation", controlled ? TRUE : FALSE, nullptr));
  g_object_unref(page->content);  // the web view holds it now
  g_signal_connect(page->web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(page->web_view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(page->web_view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(page->web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &shell);
  g_signal_connect(page->web_view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  install_secret_fields(shell, *page);
  g_signal_connect(page->web_view, "key-press-event", G_CALLBACK(on_paste_key), &shell);
  if (config.popup) {
    // A window that cannot be resized takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(page->web_view), config.inner.width,
                                config.inner.height);
  } else if (config.minimum.width > 0 || config.minimum.height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(page->web_view), config.minimum.width,
                                config.minimum.height);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page->web_view));
  g_signal_connect(page->window, "destroy", G_CALLBACK(on_window_destroy), &shell);
  gtk_widget_realize(page->window);

  std::string uri = std::string(kPageOrigin) + "/" + config.page;
  webkit_web_view_load_uri(page->web_view, uri.c_str());

  PageWindow* out = page.get();
  shell.windows.push_back(std::move(page));
  return out;
}

}  // namespace pelnix::shell
