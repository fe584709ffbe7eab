#pragma once

#include <string>
#include <string_view>

#include "core/json/writer.hpp"

namespace pelnix::shell {

// `text` as a JSON string, for the shell's few payloads and refusal texts.
inline std::string json_quote(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace pelnix::shell
