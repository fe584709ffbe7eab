/*
 * Turns the host text of a URL into one canonical spelling. parse_host() picks the route:
 * bracketed text goes to the IPv6 reader, the host of a non-special scheme is checked and
 * percent-encoded, and the rest is percent-decoded, converted to ASCII label by label and only
 * then tested for being an IPv4 address. That order matters, because escapes or full-width digits
 * can hide an address until both conversions are done. The functions share no state, and a failure
 * travels up through the Result.
 */
#include "core/http/whatwg_host.hpp"

#include <idn2.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace pelnix::http::whatwg {

namespace {

bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f', so one range test covers both cases.
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
// Expects a character that passed is_ascii_hex(). 'F' is 0x46, becomes 0x66 with the case bit set,
// and gives 0x66 - 0x61 + 10 = 15.
int hex_value(unsigned char c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// '%' is not in this set, so an opaque host keeps the escapes it came with; the domain set below
// adds it.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains are percent-decoded before this test, so a '%' still present would be read as an escape
// again in the serialised URL.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// "%" followed by two hexadecimal digits becomes that byte; every other byte stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two more bytes must follow the '%', so "%4" at the end stays as text. Decoding is a single
    // pass: "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Splits on "." and on the three other full stops that IDNA maps to it (U+3002, U+FF0E, U+FF61).
std::vector<std::string_view> split_labels(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < domain.size()) {
    // The three other full stops take three bytes each in UTF-8. substr() clips at the end of the
    // text, so comparing near the end reads nothing beyond it.
    std::size_t width = 0;
    if (domain[i] == '.') {
      width = 1;
    } else if (domain.substr(i, 3) == "\xE3\x80\x82" || domain.substr(i, 3) == "\xEF\xBC\x8E" ||
               domain.substr(i, 3) == "\xEF\xBD\xA1") {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    labels.push_back(domain.substr(start, i - start));
    i += width;
    start = i;
  }
  // The text after the last stop is a label too, even when empty: "a." gives "a" and "", and the
  // trailing dot survives when the labels are joined again.
  labels.push_back(domain.substr(start));
  return labels;
}

std::optional<std::string> idna_label_to_ascii(std::string_view label) {
  std::string input(label);
  std::uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &out,
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  // The result is copied out before idn2_free() releases the buffer that the library allocated.
  std::string result = ascii_lowercase(reinterpret_cast<const char*>(out));
  idn2_free(out);
  return result;
}

// Domain to ASCII, with the URL rules' settings: no hyphen checks, no STD3 rules, no DNS length
// limits, non-transitional processing. ASCII labels without the ACE prefix are only lower-cased,
// which is what the full processing would do to them.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  bool first = true;
  for (std::string_view label : split_labels(domain)) {
    if (!first) out += '.';
    first = false;
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      out += ascii_lowercase(label);
      continue;
    }
    std::optional<std::string> ascii = idna_label_to_ascii(ascii_lowercase(label));
    if (!ascii) return fail("invalid international domain name");
    out += *ascii;
  }
  if (out.empty()) return fail("empty host");
  // The check runs on the converted text, so it sees what decoding brought in: "a%2Fb" arrives
  // here as "a/b" and is refused.
  for (unsigned char c : out)
    if (is_forbidden_domain_code_point(c)) return fail("invalid character in host");
  return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal. Values beyond
// 2^32 are clamped, which every caller treats as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A prefix with nothing behind it counts as zero, so "0x" is 0, while a part that was empty from
  // the start is no number. A plain "0" has no prefix and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = hex_value(c);
    else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7'))
      digit = c - '0';
    else
      return std::nullopt;
    value = value * radix + digit;
    // Clamping inside the loop keeps the next step at 2^33 * 16 + 15 or less, so 64 bits cannot
    // overflow however many digits follow.
    if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 33;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides between IPv4 address and domain by the last part alone, after dropping one trailing dot:
// "a.b.0x1" counts as an address and is then refused by parse_ipv4().
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

Result<std::string> parse_bracketed(std::string_view input) {
  if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
  std::string address = PELNIX_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
  return "[" + address + "]";
}

// Nothing is decoded or lower-cased here, and empty input gives an empty host. Bytes from 0x7f up
// are escaped one by one, so a UTF-8 character becomes several escapes.
Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (unsigned char c : input) {
    if (is_forbidden_host_code_point(c)) return fail("invalid character in host");
    if (c <= 0x1f || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> parse_ipv6(std::string_view input) {
  auto parsed = boost::urls::parse_ipv6_address(input);
  if (!parsed) return fail("invalid IPv6 address");
  std::array<unsigned char, 16> bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_len starts at 1, so a lone zero piece is not shortened, and the strict comparison keeps
    // the earlier of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its ':', so one more completes the "::"; a
      // run at the very start has to write both. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // The body runs at least once, so a zero piece is written as "0", and leading zeros never
    // appear.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  // Brackets are tested before the scheme, so an IPv6 address is read the same way for special and
  // other schemes.
  if (!input.empty() && input.front() == '[') return parse_bracketed(input);
  if (!special) return parse_opaque_host(input);
  std::string ascii = PELNIX_TRY(domain_to_ascii(percent_decode(input)));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace pelnix::http::whatwg
