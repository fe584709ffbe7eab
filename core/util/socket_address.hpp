#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelnix {

// An IP address with a port, as LAN peers exchange them in text: "192.168.1.20:47321" or
// "[fe80::1%3]:47321". A plain value type, so that records can carry one without pulling in a
// networking library.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; a V4 address uses the first four bytes.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  // The IPv6 zone (interface index); always 0 for V4.
  std::uint32_t scope_id = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                          std::uint32_t scope_id = 0);

  // IPv4 as four decimal numbers without leading zeros; IPv6 in brackets in the RFC 5952 form,
  // with "%scope" only when the scope is not 0.
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// Reads "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%scope]:port". An IPv4 number may not have a
// leading zero; a port is decimal, 0 to 65535. Nothing else is accepted: no host names, no
// surrounding white space.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace pelnix
