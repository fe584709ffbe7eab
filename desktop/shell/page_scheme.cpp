/*
 * Answers the requests a page makes on the shell's own URI scheme. Raw calls and the clipboard
 * image go to their own handlers before the method is looked at, so those handlers receive any
 * method; what remains is a read of an embedded asset, limited to GET and HEAD.
 */
#include <cstring>

#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {

void handle_page_request(Shell& shell, WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view route = path ? path : "";
  if (route.starts_with(kRawCallPath)) {
    handle_raw_call(shell, request);
    return;
  }
  if (route == kClipboardImagePath) {
    handle_clipboard_image(shell, request);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method counts as a read.
  if (method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finish_scheme_request(request, 405, "text/plain", {}, text_body("Method not allowed"));
    return;
  }
  std::string_view name = route;
  while (name.starts_with('/')) name.remove_prefix(1);
  // Leading slashes are dropped first, so "", "/" and "//" all give the entry page, and "//a.js"
  // looks up "a.js".
  if (name.empty()) name = kPageEntry;

  const EmbeddedAsset* asset = find_asset(*shell.context.page, name);
  if (asset == nullptr) {
    finish_scheme_request(request, 404, "text/plain", {}, text_body("Not found"));
    return;
  }
  auto bytes = asset_bytes(*asset);
  if (!bytes) {
    finish_scheme_request(request, 500, "text/plain", {}, text_body(bytes.error().message()));
    return;
  }
  // Every response carries the policy; WebKit applies it to the documents among them.
  finish_scheme_request(request, 200, asset->content_type,
                        {{"Content-Security-Policy", std::string(kContentSecurityPolicy)}},
                        std::move(*bytes));
}

}  // namespace pelnix::shell
