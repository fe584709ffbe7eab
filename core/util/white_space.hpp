#pragma once

#include <string_view>

namespace pelnix {

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace pelnix
