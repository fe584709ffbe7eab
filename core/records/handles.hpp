#pragma once

// The rule every account handle follows, wherever one is checked: the user lookup here, and a
// device's handle in the LAN certificates.

#include <string>
#include <string_view>

namespace pelnix::records {

// 3 to 32 bytes, an ASCII letter first, then ASCII letters, digits and "_"; any byte of 0x80 or
// above fails.
bool is_valid_handle(std::string_view handle);

// What the user lookup sends: the text trimmed of Unicode white space with its ASCII letters in
// lower case (no other letter is folded).
std::string normalize_handle(std::string_view text);

}  // namespace pelnix::records
