/*
 * Turns events from the back end into script calls in the pages. The Shell methods give
 * post_to_shell a closure that owns its strings, and the closure looks up its windows only when it
 * runs, so it works on the windows open then. All of them end in emit_to_window, which drops an
 * event, without queueing it, when the page is not on the page origin.
 */
#include <string>

#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {

void emit_to_window(PageWindow& window, std::string_view event, std::string_view payload_json) {
  const char* uri = webkit_web_view_get_uri(window.web_view);
  if (uri == nullptr || !is_page_origin(uri)) return;
  // The payload travels as a string literal that the bridge parses, so no payload text can ever
  // become script.
  std::string script =
      "window.__pelnixEmit(" + json_quote(event) + "," + json_quote(payload_json) + ");";
  // No callback is given, so a script that fails in the page goes unreported.
  webkit_web_view_evaluate_javascript(window.web_view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Shell::emit_all(std::string event, std::string payload_json) {
  post_to_shell(weak_from_this(),
                [event = std::move(event), payload = std::move(payload_json)](Shell& shell) {
                  for (auto& window : shell.windows) emit_to_window(*window, event, payload);
                });
}

void Shell::emit_to(std::string label, std::string event, std::string payload_json) {
  post_to_shell(weak_from_this(), [label = std::move(label), event = std::move(event),
                                   payload = std::move(payload_json)](Shell& shell) {
    if (PageWindow* window = shell.find_window(label)) emit_to_window(*window, event, payload);
  });
}

void Shell::emit_while_main(std::string event, std::string payload_json, bool bring_main_forward) {
  post_to_shell(weak_from_this(), [event = std::move(event), payload = std::move(payload_json),
                                   bring_main_forward](Shell& shell) {
    // Tested inside the closure: if the main window closes before this runs, no other window gets
    // the event either.
    if (shell.find_window(kMainLabel) == nullptr) return;
    for (auto& window : shell.windows) emit_to_window(*window, event, payload);
    if (bring_main_forward) show_main_window(shell, GDK_CURRENT_TIME);
  });
}

}  // namespace pelnix::shell
