#include "desktop/shell/drop_item.hpp"

#include <glib.h>

#include "desktop/shell/json_text.hpp"

namespace pelnix::shell {

std::string drop_item_name(const std::filesystem::path& path) {
  // A trailing separator or "." does not hide the name before it ("/tmp/dir/" is "dir").
  std::string last;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == "." || text == "/") continue;
    last = text;
  }
  if (last == "..") return {};
  char* valid = g_utf8_make_valid(last.data(), static_cast<gssize>(last.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string drop_notice_json(const Uuid& ticket, std::string_view name) {
  return "{\"ticket\":" + json_quote(ticket.to_string()) + ",\"name\":" + json_quote(name) + "}";
}

}  // namespace pelnix::shell
