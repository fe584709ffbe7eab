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

}  // namespace pelnix::shell
