#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/uuid.hpp"

namespace pelnix::json {

// Reads UUID text in any of its four forms, with hexadecimal digits in either case: 32 digits;
// 36 characters hyphenated 8-4-4-4-12; that form in braces; that form after "urn:uuid:" (the
// prefix in either case). On failure, `fault` (when given) says why, as the text that follows
// "UUID parsing failed: ".
std::optional<Uuid> parse_uuid_text(std::string_view text, std::string* fault = nullptr);

}  // namespace pelnix::json
