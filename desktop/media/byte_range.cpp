/*
 * Turns a Range header value into inclusive offsets within a resource, passing both numbers
 * through one strict parser, so a malformed or overflowing number rejects the whole value.
 */
#include "desktop/media/byte_range.hpp"

#include <algorithm>
#include <limits>

namespace pelnix::desktop {

namespace {

// An unsigned decimal of 64 bits: digits with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = unsigned(c - '0');
    // Tested before multiplying so that the value cannot wrap: 18446744073709551615 is accepted,
    // but the same digits ending in 6 are rejected.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  // Refusing size 0 here keeps size - 1 below from wrapping.
  if (size == 0 || !value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = value.substr(0, dash), last = value.substr(dash + 1);
  if (first.empty()) {
    const auto count = parse_number(last);
    if (!count || *count == 0) return std::nullopt;
    // A count above the size selects the whole resource: the last 500 of 200 bytes gives 0 to 199.
    return ByteRange{size - std::min(*count, size), size - 1};
  }
  const auto start = parse_number(first);
  if (!start) return std::nullopt;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    const auto requested = parse_number(last);
    if (!requested) return std::nullopt;
    end = std::min(*requested, end);
  }
  // Rejects reversed bounds such as 5-2 as well as a start past the end.
  if (*start > end) return std::nullopt;
  return ByteRange{*start, end};
}

}  // namespace pelnix::desktop
