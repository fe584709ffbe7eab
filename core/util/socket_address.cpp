/*
 * Converts addresses with ports between text and bytes. Parsing tries the IPv4 form and then the
 * bracketed IPv6 form, each with a fresh Cursor over the whole text, and accepts a result only
 * when the cursor has consumed every character. The cursor's readers restore its position on
 * failure, which is what lets an IPv6 group be tried first as dotted IPv4 and then as hexadecimal.
 * Formatting goes the other way, appending each part to one string.
 */
#include "core/util/socket_address.hpp"

#include <algorithm>
#include <charconv>

namespace pelnix {

namespace {

// A cursor over the text. Every read_* either takes what it reads and succeeds, or leaves the
// position where it was and fails, so alternatives can be tried one after the other.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // At least one and at most `max_digits` digits (no limit when 0) of `radix`, value at most
  // `max`. A leading zero followed by more digits is refused unless `zero_prefix`.
  std::optional<std::uint32_t> read_number(int radix, std::size_t max_digits, std::uint32_t max,
                                           bool zero_prefix) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size() && (max_digits == 0 || digits < max_digits)) {
      const int d = digit(text_[pos_], radix);
      if (d < 0) break;
      // The refusal comes at the second digit, so "0" alone passes while "01" fails.
      if (!zero_prefix && digits == 1 && value == 0) {
        pos_ = start;
        return std::nullopt;
      }
      // The old value is at most `max`, so below 2^32, and one more digit cannot overflow 64 bits;
      // the check that follows keeps the final narrowing cast lossless.
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
      if (value > max) {
        pos_ = start;
        return std::nullopt;
      }
      ++pos_, ++digits;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i > 0 && !read_char('.')) return reset(start);
      // Reading stops after three digits, so "1234.0.0.1" yields 123 and then fails where a dot is
      // expected but 4 stands.
      const auto n = read_number(10, 3, 255, false);
      if (!n) return reset(start);
      out[i] = static_cast<std::uint8_t>(*n);
    }
    return out;
  }

  std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    const auto [head_size, head_v4] = read_groups(head.data(), head.size());
    // Eight groups need no "::"; six groups followed by a dotted IPv4 address count as eight too.
    if (head_size == 8) return to_bytes(head);
    // An embedded IPv4 address may only end the text, never come before "::".
    if (head_v4 || !read_char(':') || !read_char(':')) return reset(start);
    // "::" stands for at least one zero group.
    std::array<std::uint16_t, 7> tail{};
    // At most 7 groups were read before "::", so the limit cannot go below zero; at 0 the tail is
    // simply empty. The tail is right-aligned over the zeros already in `head`: "fe80::1" has one
    // group on each side, so 1 lands in group 7 and groups 1 to 6 stay zero.
    const auto [tail_size, tail_v4] = read_groups(tail.data(), 7 - head_size);
    static_cast<void>(tail_v4);
    std::copy_n(tail.begin(), tail_size, head.begin() + static_cast<std::ptrdiff_t>(8 - tail_size));
    return to_bytes(head);
  }

 private:
  static int digit(char c, int radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::nullopt_t reset(std::size_t to) {
    pos_ = to;
    return std::nullopt;
  }

  // Up to `limit` colon-separated groups; a dotted IPv4 address may stand for the last two.
  // Returns how many groups were read and whether they ended with an IPv4 address.
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t start = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return {i + 2, true};
          }
        }
        // The separating colon may have been taken before the IPv4 attempt failed; it is given
        // back so that the hexadecimal attempt can read it again.
        pos_ = start;
      }
      if (i > 0 && !read_char(':')) return {i, false};
      const auto group = read_number(16, 4, 0xffff, true);
      if (!group) {
        // Gives back the colon as well. In "fe80::1" no group follows the first colon, and
        // read_ipv6 must still find both colons of "::".
        pos_ = start;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  static std::array<std::uint8_t, 16> to_bytes(const std::array<std::uint16_t, 8>& groups) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
      out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<SocketAddress> parse_v4(std::string_view text) {
  Cursor c(text);
  const auto ip = c.read_ipv4();
  if (!ip || !c.read_char(':')) return std::nullopt;
  // Only the value is limited, not the digit count: "00080" reads as port 80, while "65536" is
  // refused.
  const auto port = c.read_number(10, 0, 0xffff, true);
  if (!port || !c.done()) return std::nullopt;
  return SocketAddress::v4(*ip, static_cast<std::uint16_t>(*port));
}

std::optional<SocketAddress> parse_v6(std::string_view text) {
  Cursor c(text);
  if (!c.read_char('[')) return std::nullopt;
  const auto ip = c.read_ipv6();
  if (!ip) return std::nullopt;
  std::uint32_t scope = 0;
  if (c.read_char('%')) {
    // Only a numeric zone is read, so "%eth0" fails. "%0" gives the same address as no zone at
    // all, and to_string then leaves it out.
    const auto s = c.read_number(10, 0, 0xffffffffu, true);
    if (!s) return std::nullopt;
    scope = *s;
  }
  if (!c.read_char(']') || !c.read_char(':')) return std::nullopt;
  const auto port = c.read_number(10, 0, 0xffff, true);
  if (!port || !c.done()) return std::nullopt;
  return SocketAddress::v6(*ip, static_cast<std::uint16_t>(*port), scope);
}

void append_number(std::string& out, std::uint32_t n, int base = 10) {
  // Enough for any 32-bit value in the bases used here: ten digits in decimal, eight in
  // hexadecimal.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, r.ptr);
}

void append_ipv4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    append_number(out, b[i]);
  }
}

// RFC 5952: lower-case hexadecimal without leading zeros, the first longest run of two or more
// zero groups as "::", and an IPv4-mapped address with its IPv4 part dotted.
void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  }
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    out += "::ffff:";
    append_ipv4(out, b.data() + 12);
    return;
  }
  std::size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (g[i] != 0) {
      run_len = 0;
      continue;
    }
    if (run_len++ == 0) run_start = i;
    // Strictly greater, so the first of equally long runs wins: 2001:db8:0:0:1:0:0:1 keeps the run
    // at group 2 and is written "2001:db8::1:0:0:1".
    if (run_len > best_len) best_start = run_start, best_len = run_len;
  }
  const auto append_groups = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out += ':';
      append_number(out, g[i], 16);
    }
  };
  if (best_len < 2) {
    append_groups(0, g.size());
    return;
  }
  // Either side may be empty: for the all-zero address the run covers groups 0 to 7, and only "::"
  // is written.
  append_groups(0, best_start);
  out += "::";
  append_groups(best_start + best_len, g.size());
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress a;
  // The other twelve bytes stay zero. The defaulted comparison looks at all sixteen, so equal IPv4
  // addresses must not differ there.
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                                std::uint32_t scope_id) {
  SocketAddress a;
  a.family = Family::V6;
  a.ip = ip;
  a.port = port;
  a.scope_id = scope_id;
  return a;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (family == Family::V4) {
    append_ipv4(out, ip.data());
  } else {
    out += '[';
    append_ipv6(out, ip);
    if (scope_id != 0) {
      out += '%';
      append_number(out, scope_id);
    }
    out += ']';
  }
  out += ':';
  append_number(out, port);
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // No text fits both forms: IPv6 must begin with '[', where an IPv4 number cannot start.
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

}  // namespace pelnix
