/*
 * Hands a media request from the main window's page to the back end, whose answer comes back
 * through a responder and finishes the request. Requests from elsewhere, or without a media back
 * end, end at once with 404.
 */
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {

void handle_media_scheme_request(Shell& shell, WebKitURISchemeRequest* request) {
  PageWindow* window = shell.window_of(webkit_uri_scheme_request_get_web_view(request));
  if (window == nullptr || window->label != kMainLabel || !shell.backend.media) {
    finish_scheme_request(request, 404, "text/plain", {}, {});
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  MediaRequest media{
      .window = window->label,
      .method = method ? method : "GET",
      .uri = webkit_uri_scheme_request_get_uri(request),
      .headers = request_headers(request),
  };
  // The request travels in `held` until the posted work finishes it, so the answer may come after
  // this handler returns. The shell is held weakly.
  MediaResponder responder([weak = shell.weak_from_this(),
                            held = retain(request)](MediaResponse response) mutable {
    post_to_shell(weak, [held = std::move(held), response = std::move(response)](Shell&) mutable {
      finish_scheme_request(held.get(), response.status, response.content_type, response.headers,
                            std::move(response.body));
    });
  });
  shell.backend.media->handle_media_request(std::move(media), std::move(responder));
}

}  // namespace pelnix::shell
