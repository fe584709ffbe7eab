/*
 * Builds the responses to requests on the shell's URI scheme and reads the headers of those
 * requests. The body is passed on without a copy: the vector moves to the heap, and GBytes lends
 * its buffer to the stream until the last reference is gone.
 */
#include <cctype>

#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

void delete_bytes(gpointer data) {
  delete static_cast<std::vector<std::uint8_t>*>(data);
}

}  // namespace

std::vector<std::uint8_t> text_body(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::string_view content_type, const HeaderList& headers,
                           std::vector<std::uint8_t> body) {
  // The stream may be read after this function returns, so the buffer cannot stay in the
  // parameter. The vector itself is the free function's argument, because delete_bytes must delete
  // that object and not its data pointer.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), delete_bytes, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  }
  if (!headers.empty()) {
    SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
      soup_message_headers_append(list, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, list);  // takes the list
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's own references; the request keeps what it still needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

HeaderList request_headers(WebKitURISchemeRequest* request) {
  HeaderList out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string lower(name);
    // The cast matters: tolower is undefined for a negative char. Names come out in lower case,
    // "Content-Type" as "content-type", and values stay as sent.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

}  // namespace pelnix::shell
