#include "desktop/shell/face/page_origin.hpp"

#include <glib.h>

#include <string>

namespace pelnix::shell {

bool is_page_origin(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool same = scheme != nullptr && host != nullptr && kPageScheme == scheme && kPageHost == host;
  g_uri_unref(uri);
  return same;
}

namespace {

// ASCII controls and spaces, and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which would make a link read as another.
bool has_hidden_characters(std::string_view text) {
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c <= 0x20 || c == 0x7f || c == 0x061c || c == 0x200e || c == 0x200f ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
      return true;
  }
  return false;
}

}  // namespace

bool is_external_link(std::string_view url) {
  if (url.empty() || !g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr) ||
      has_hidden_characters(url))
    return false;
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  // The parser gives the scheme in lower case.
  const std::string_view scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const std::string_view path = g_uri_get_path(uri);
  bool web = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
  bool mail = scheme == "mailto" && host == nullptr && !path.empty();
  g_uri_unref(uri);
  return web || mail;
}

}  // namespace pelnix::shell
