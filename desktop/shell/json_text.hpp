#pragma once

#include <string>
#include <string_view>

namespace pelnix::shell {

// `text` (UTF-8) as a JSON string: quotes, backslashes and control characters escaped (lower-case
// hexadecimal in \u escapes), everything else as it stands. The shell writes its few payloads and
// rejection texts with this.
std::string json_quote(std::string_view text);

}  // namespace pelnix::shell
