/*
 * Turns UUID text into its 16 bytes, or into a text that says why it could not. The length of the
 * input alone selects which form is tried, and one routine then decodes the digits of all the
 * forms. A second, slower pass over the text happens just when decoding failed and the caller
 * asked for the reason, so good input never pays for it.
 */
#include "core/json/uuid_text.hpp"

#include <array>

namespace pelnix::json {

namespace {

// Must stay in lower case, since has_urn_prefix lowers the input's letters before comparing. Its 9
// characters are also counted on in parse_uuid_text, where 45 is 9 + 36.
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

// Maps a byte to 0..15, or to -1 when it is no hexadecimal digit. The hyphen maps to -1 too, so
// one standing in a digit's place makes read_digits fail.
constexpr auto kHexValue = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
int hex_value(char c) {
  return kHexValue[static_cast<unsigned char>(c)];
}

// Where the two digits of each byte start in the hyphenated form.
constexpr std::array<std::uint8_t, 16> kHyphenatedOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                                             19, 21, 24, 26, 28, 30, 32, 34};

bool has_urn_prefix(std::string_view s) {
  if (s.size() < kUrnPrefix.size()) return false;
  for (std::size_t i = 0; i < kUrnPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUrnPrefix[i]) return false;
  }
  return true;
}

// Exactly 32 hexadecimal digits (s.size() is 32), or 36 characters with hyphens at 8, 13, 18
// and 23 (s.size() is 36).
bool read_digits(std::string_view s, bool hyphenated, Uuid& out) {
  if (hyphenated && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return false;
  // Gathers faults without branching: OR keeps the sign bit once a -1 has gone in, so a single
  // test after the loop covers all 32 digits. On failure `out` has still been overwritten and must
  // not be used.
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t at = hyphenated ? kHyphenatedOffsets[i] : 2 * i;
    const int high = hex_value(s[at]), low = hex_value(s[at + 1]);
    bad |= high | low;  // negative when either is no digit
    out.bytes[i] = static_cast<std::uint8_t>(high << 4 | (low & 15));
  }
  return bad >= 0;
}

std::string length_fault(std::size_t n) {
  return "invalid length: found " + std::to_string(n);
}

// Why a string that is none of the four forms fails, by the first fault found.
std::string describe_fault(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool plain = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2), offset = 1, plain = false;
  } else if (has_urn_prefix(text)) {
    body = text.substr(kUrnPrefix.size()), offset = kUrnPrefix.size(), plain = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-') {
      // Positions past the fourth are dropped to stay inside the array, but counting goes on
      // because the message needs the total.
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      // The whole character, also when it takes several bytes.
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xF0)
        len = 4;
      else if (lead >= 0xE0)
        len = 3;
      else if (lead >= 0xC0)
        len = 2;
      // The position is a byte index into the whole text, not the body: a bad first character
      // after "urn:uuid:" is reported at 9.
      return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
             std::to_string(offset + i);
    }
  }
  // Without hyphens, plain text is judged as a run of digits, so 31 digits give "invalid length:
  // found 31". In braces the same digits count as one group: "expected 5, found 1".
  if (hyphens == 0 && plain) return length_fault(text.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    // Reading hyphen_at is valid here because exactly four hyphens were found. Groups are numbered
    // from 0: "1234567-..." fails in group 0, expected 8, found 7.
    const std::size_t end = g < 4 ? hyphen_at[g] : body.size();
    if (end - start != kGroupLengths[g]) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kGroupLengths[g]) + ", found " + std::to_string(end - start);
    }
    start = end + 1;
  }
  return length_fault(text.size());
}

}  // namespace

std::optional<Uuid> parse_uuid_text(std::string_view text, std::string* fault) {
  // Checked first, so empty or overlong text is reported by its length whatever characters it
  // holds.
  if (text.empty() || text.size() > 45) {
    if (fault != nullptr) *fault = length_fault(text.size());
    return std::nullopt;
  }
  Uuid id;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = read_digits(text, false, id);
      break;
    case 36:
      ok = read_digits(text, true, id);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, id);
      break;
    case 45:
      ok = has_urn_prefix(text) && read_digits(text.substr(9), true, id);
      break;
    default:
      break;
  }
  if (ok) return id;
  if (fault != nullptr) *fault = describe_fault(text);
  return std::nullopt;
}

}  // namespace pelnix::json
