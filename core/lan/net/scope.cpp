#include "core/lan/net/scope.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/json/reader.hpp"
#include "core/util/white_space.hpp"

namespace pelnix::lan {

namespace {

std::uint32_t to_u32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

struct Range {
  std::uint32_t network, broadcast;
};

Range range_of(std::uint32_t address, std::uint8_t prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return {address & mask, prefix == 32 ? address : (address | ~mask)};
}

bool contains(Range r, std::uint32_t x) {
  return r.network <= x && x <= r.broadcast;
}

constexpr Range kPrivate[] = {
    {0x0A000000, 0x0AFFFFFF}, {0xAC100000, 0xAC1FFFFF}, {0xC0A80000, 0xC0A8FFFF}};
constexpr Range kLinkLocal{0xA9FE0000, 0xA9FEFFFF};

bool is_private(std::uint32_t x) {
  return std::ranges::any_of(kPrivate, [x](Range r) { return contains(r, x); });
}

// The host rule of a subnet: a /31 or /32 has no network or broadcast address to leave out.
bool host_of(std::uint32_t network_address, std::uint8_t prefix, std::uint32_t x) {
  const Range r = range_of(network_address, prefix);
  if (!contains(r, x)) return false;
  return prefix >= 31 || (x != r.network && x != r.broadcast);
}

std::optional<std::uint8_t> parse_octet(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<CompanyNetwork> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 2 ||
      !std::ranges::all_of(prefix, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int length =
      prefix.size() == 1 ? prefix[0] - '0' : (prefix[0] - '0') * 10 + prefix[1] - '0';
  if (length > 32) return std::nullopt;
  CompanyNetwork out;
  out.prefix_length = static_cast<std::uint8_t>(length);
  std::string_view rest = text.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    const auto dot = rest.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = parse_octet(rest.substr(0, dot));
    if (!octet) return std::nullopt;
    out.address[static_cast<std::size_t>(i)] = *octet;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return out;
}

Error environment_error(const char* name) {
  return Error(std::string("The environment variable ") + name + " is not valid Unicode.");
}

Result<std::vector<CompanyNetwork>> read_company_networks(const LanEnvironment& env) {
  const auto value = env.variable("PELNIX_LAN_SITE_SUBNETS");
  if (!value) return std::vector<CompanyNetwork>{};
  if (!json::valid_utf8(*value))
    return std::unexpected(environment_error("PELNIX_LAN_SITE_SUBNETS"));
  std::vector<CompanyNetwork> out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim_unicode_white_space(rest.substr(0, comma));
    const auto network = parse_cidr(piece);
    if (!network) return fail("Invalid company LAN subnet.");
    const Range r = range_of(to_u32(network->address.data()), network->prefix_length);
    const bool private_range = std::ranges::any_of(
        kPrivate, [r](Range p) { return contains(p, r.network) && contains(p, r.broadcast); });
    if (!private_range) return fail("Company LAN subnets must be private IPv4 ranges.");
    out.push_back(*network);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Result<std::uint16_t> read_port(const LanEnvironment& env, bool company) {
  const auto value = env.variable("PELNIX_LAN_PORT");
  if (!value) return std::uint16_t{0};
  if (!json::valid_utf8(*value)) return std::unexpected(environment_error("PELNIX_LAN_PORT"));
  std::string_view digits = *value;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("Invalid company LAN port.");
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("Invalid company LAN port.");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return fail("Invalid company LAN port.");
  }
  if (port == 0 || !company) return fail("Set a valid company LAN port.");
  return static_cast<std::uint16_t>(port);
}

bool valid_domain(std::string_view domain) {
  if (domain.size() > 230 || domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::optional<std::string>> read_domain(const LanEnvironment& env, bool company) {
  const auto value = env.variable("PELNIX_LAN_DISCOVERY_DOMAIN");
  if (!value || !json::valid_utf8(*value)) return std::optional<std::string>{};
  std::string_view domain = trim_unicode_white_space(*value);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (!company || !valid_domain(domain))
    return fail("Set a valid company DNS-SD discovery domain.");
  return std::optional<std::string>(std::string(domain));
}

bool approved(const LanInterface& entry, const std::vector<CompanyNetwork>& company) {
  if (entry.status != OperStatus::Up || entry.point_to_point) return false;
  if (entry.address.family != SocketAddress::Family::V4) return false;
  if (entry.prefix_length < 1 || entry.prefix_length > 31) return false;
  const std::uint32_t x = to_u32(entry.address.ip.data());
  if (!company.empty()) {
    return std::ranges::any_of(company, [x](const CompanyNetwork& n) {
      return contains(range_of(to_u32(n.address.data()), n.prefix_length), x);
    });
  }
  return is_private(x) || contains(kLinkLocal, x);
}

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

const LanEnvironment& system_lan_environment() {
  static const LanEnvironment env{process_variable, list_host_interfaces};
  return env;
}

Result<Scope> lan_settings_from_env() {
  return lan_settings_from_env(system_lan_environment());
}

Result<Scope> lan_settings_from_env(const LanEnvironment& env) {
  Scope scope;
  scope.enterprise = PELNIX_TRY(read_company_networks(env));
  const bool company = !scope.enterprise.empty();
  scope.port = PELNIX_TRY(read_port(env, company));
  scope.dns_domain = PELNIX_TRY(read_domain(env, company));
  auto listed = PELNIX_TRY(env.interfaces());
  for (auto& entry : listed)
    if (approved(entry, scope.enterprise)) scope.interfaces.push_back(std::move(entry));
  std::ranges::stable_sort(scope.interfaces, [](const LanInterface& a, const LanInterface& b) {
    const auto ka = to_u32(a.address.ip.data()), kb = to_u32(b.address.ip.data());
    if (ka != kb) return ka < kb;
    return a.index < b.index;  // an absent index sorts first
  });
  if (scope.interfaces.empty())
    return std::unexpected(Error::with_cause(NoLanInterface{}, kNoLanInterfaceMessage));
  return scope;
}

bool address_in_scope(const Scope& scope, const SocketAddress& address) {
  if (address.family != SocketAddress::Family::V4 || address.port == 0) return false;
  const std::uint32_t x = to_u32(address.ip.data());
  if (!scope.enterprise.empty()) {
    return std::ranges::any_of(scope.enterprise, [x](const CompanyNetwork& n) {
      return host_of(to_u32(n.address.data()), n.prefix_length, x);
    });
  }
  if (!is_private(x) && !contains(kLinkLocal, x)) return false;
  return std::ranges::any_of(scope.interfaces, [x](const LanInterface& i) {
    return i.address.family == SocketAddress::Family::V4 &&
           host_of(to_u32(i.address.ip.data()), i.prefix_length, x);
  });
}

bool usable_peer_address(const Scope& scope, std::span<const SocketAddress> own_addresses,
                         const SocketAddress& candidate) {
  return address_in_scope(scope, candidate) &&
         std::ranges::find(own_addresses, candidate) == own_addresses.end();
}

std::optional<SocketAddress> interface_address_for(const Scope& scope, const SocketAddress& peer) {
  if (peer.family != SocketAddress::Family::V4) return std::nullopt;
  const std::uint32_t x = to_u32(peer.ip.data());
  for (const auto& i : scope.interfaces) {
    if (i.address.family == SocketAddress::Family::V4 &&
        contains(range_of(to_u32(i.address.ip.data()), i.prefix_length), x))
      return i.address;
  }
  return std::nullopt;
}

namespace {

// The link type from sysfs ("/sys/class/net/NAME/type"), or -1.
int link_type(const char* name) {
  std::ifstream in(std::string("/sys/class/net/") + name + "/type");
  int type = -1;
  in >> type;
  return in ? type : -1;
}

bool tunnel_link(int type) {
  switch (type) {
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // wireguard, tun
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<LanInterface>> list_host_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return fail("Could not list the network interfaces: " + std::system_category().message(errno));
  std::vector<LanInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    LanInterface entry;
    entry.name = it->ifa_name;
    entry.adapter_id = it->ifa_name;
    const unsigned index = if_nametoindex(it->ifa_name);
    if (index != 0) entry.index = index;
    const bool up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    entry.status = up ? OperStatus::Up : OperStatus::Down;
    entry.point_to_point =
        (it->ifa_flags & IFF_POINTOPOINT) != 0 || tunnel_link(link_type(it->ifa_name));
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> ip{};
      std::memcpy(ip.data(), &sin->sin_addr, 4);
      entry.address = SocketAddress::v4(ip, 0);
      if (it->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        std::memcpy(entry.netmask.data(), &mask->sin_addr, 4);
        entry.prefix_length =
            static_cast<std::uint8_t>(std::popcount(to_u32(entry.netmask.data())));
      }
      if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr) {
        const auto* b = reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &b->sin_addr, 4);
        entry.broadcast = bytes;
      }
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<std::uint8_t, 16> ip{};
      std::memcpy(ip.data(), &sin6->sin6_addr, 16);
      entry.address = SocketAddress::v6(ip, 0, sin6->sin6_scope_id);
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace pelnix::lan
