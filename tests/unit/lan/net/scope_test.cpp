/*
 * Checks how a LAN scope is built from environment variables and a list of network interfaces, and
 * which peer addresses that scope then admits. A test fills a fake environment, `read` gives the
 * parser callbacks into it, and the resulting scope goes to the address checks. Those callbacks
 * look at the fake when they are called, so a change between two reads shows in the second.
 * Without company subnets the approved interfaces decide what is in scope; with them the written
 * networks do, and at least one interface must still lie in one of them. The last test lists the
 * real interfaces of the host.
 */
#include "core/lan/net/scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace pelnix::lan {
namespace {

// The defaults give an interface that is up and has an index, so with a private address and an
// ordinary prefix it is approved. Tests then change just the property they are about.
LanInterface adapter(std::array<std::uint8_t, 4> ip, std::uint8_t prefix,
                     std::optional<std::uint32_t> index = 1) {
  LanInterface i;
  i.name = "wlan0";
  i.adapter_id = "wlan0";
  i.address = SocketAddress::v4(ip, 0);
  i.prefix_length = prefix;
  i.index = index;
  i.status = OperStatus::Up;
  return i;
}

struct FakeEnvironment {
  std::map<std::string, std::string> variables;
  std::vector<LanInterface> interfaces;
  bool listing_fails = false;

  // The callbacks hold a pointer to this object, so the returned environment must not outlive it.
  LanEnvironment seam() const {
    return {[this](const char* name) -> std::optional<std::string> {
              const auto it = variables.find(name);
              // A missing key means an unset variable, which is not the same as an empty one:
              // without PELNIX_LAN_SITE_SUBNETS the default mode applies, while an empty text is
              // rejected as an invalid subnet.
              if (it == variables.end()) return std::nullopt;
              return it->second;
            },
            [this]() -> Result<std::vector<LanInterface>> {
              if (listing_fails) return fail("listing failed");
              return interfaces;
            }};
  }
  // Builds new callbacks and parses again on each call, so one fake can be changed and read
  // several times.
  Result<Scope> read() const { return lan_settings_from_env(seam()); }
};

SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return SocketAddress::v4(ip, port);
}

TEST(LanScope, DefaultModeWithOneWifiAdapter) {
  FakeEnvironment env;
  env.interfaces = {adapter({192, 168, 1, 20}, 24)};
  const auto scope = env.read();
  ASSERT_TRUE(scope) << scope.error().describe();
  EXPECT_TRUE(scope->enterprise.empty());
  EXPECT_EQ(scope->port, 0);
  EXPECT_FALSE(scope->dns_domain);
  ASSERT_EQ(scope->interfaces.size(), 1u);

  const struct {
    SocketAddress address;
    bool in;
  } cases[] = {
      {v4({192, 168, 1, 7}, 5000), true},
      {v4({192, 168, 1, 0}, 5000), false},
      {v4({192, 168, 1, 255}, 5000), false},
      {v4({192, 168, 2, 7}, 5000), false},
      {v4({192, 168, 1, 7}, 0), false},
      {v4({127, 0, 0, 1}, 5000), false},
      {v4({8, 8, 8, 8}, 5000), false},
      {v4({224, 0, 0, 251}, 5353), false},
      {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_in_scope(*scope, c.address), c.in) << c.address.to_string();
}

TEST(LanScope, AdaptersThatAreNotApproved) {
  // Each entry breaks one rule and would pass otherwise: a prefix of 32 leaves no room for peers,
  // and the others are point-to-point, down, without a prefix, public, loopback or IPv6.
  auto host32 = adapter({10, 1, 2, 3}, 32);
  auto ppp = adapter({10, 1, 2, 3}, 24);
  ppp.point_to_point = true;
  auto down = adapter({10, 1, 2, 3}, 24);
  down.status = OperStatus::Down;
  auto zero = adapter({10, 1, 2, 3}, 0);
  auto public_address = adapter({81, 2, 3, 4}, 24);
  auto loopback = adapter({127, 0, 0, 1}, 8);
  auto v6 = adapter({0, 0, 0, 0}, 64);
  v6.address = SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
  // Tried one at a time, so that an entry approved by mistake can't hide among the refused ones.
  for (const auto& entry : {host32, ppp, down, zero, public_address, loopback, v6}) {
    FakeEnvironment env;
    env.interfaces = {entry};
    const auto scope = env.read();
    ASSERT_FALSE(scope) << entry.address.to_string();
    EXPECT_EQ(scope.error().message(), "No approved IPv4 LAN interface is available.");
    // The typed detail lets a caller tell a host without a usable network from a wrong setting;
    // the tests of bad texts check that it is absent there.
    EXPECT_NE(scope.error().find<NoLanInterface>(), nullptr);
  }
}

TEST(LanScope, LinkLocalAdapterInDefaultMode) {
  FakeEnvironment env;
  env.interfaces = {adapter({169, 254, 10, 10}, 16)};
  const auto scope = env.read();
  ASSERT_TRUE(scope);
  EXPECT_TRUE(address_in_scope(*scope, v4({169, 254, 3, 3}, 7000)));
  EXPECT_FALSE(address_in_scope(*scope, v4({169, 254, 255, 255}, 7000)));
}

TEST(LanScope, CompanyNetworks) {
  FakeEnvironment env;
  // Blanks and tabs around each piece are dropped before it is parsed.
  env.variables["PELNIX_LAN_SITE_SUBNETS"] = " 10.20.0.0/16 ,\t192.168.5.0/24 ";
  // This private address would do in default mode, but it lies in neither written network, so no
  // interface is left.
  env.interfaces = {adapter({172, 16, 0, 5}, 16)};
  auto scope = env.read();
  ASSERT_FALSE(scope);
  EXPECT_NE(scope.error().find<NoLanInterface>(), nullptr);

  env.interfaces.push_back(adapter({192, 168, 5, 9}, 24));
  scope = env.read();
  ASSERT_TRUE(scope) << scope.error().describe();
  ASSERT_EQ(scope->enterprise.size(), 2u);
  EXPECT_EQ(scope->enterprise[0], (CompanyNetwork{{10, 20, 0, 0}, 16}));
  EXPECT_EQ(scope->enterprise[1], (CompanyNetwork{{192, 168, 5, 0}, 24}));
  ASSERT_EQ(scope->interfaces.size(), 1u);
  EXPECT_EQ(scope->interfaces[0].address, v4({192, 168, 5, 9}, 0));
  // In company mode the written networks decide, not the interfaces.
  EXPECT_TRUE(address_in_scope(*scope, v4({10, 20, 7, 7}, 4500)));
  EXPECT_FALSE(address_in_scope(*scope, v4({172, 16, 0, 7}, 4500)));
}

TEST(LanScope, CompanyNetworkKeepsItsWrittenAddress) {
  FakeEnvironment env;
  // The first piece has host bits set beyond its 16-bit prefix. The second is a pair of addresses,
  // where a prefix of 31 leaves no room for separate network and broadcast addresses.
  env.variables["PELNIX_LAN_SITE_SUBNETS"] = "10.20.30.40/16,10.9.9.0/31";
  env.interfaces = {adapter({10, 20, 1, 1}, 16)};
  const auto scope = env.read();
  ASSERT_TRUE(scope) << scope.error().describe();
  EXPECT_EQ(scope->enterprise[0], (CompanyNetwork{{10, 20, 30, 40}, 16}));
  const struct {
    SocketAddress address;
    bool in;
  } cases[] = {
      {v4({10, 20, 0, 0}, 4500), false},  {v4({10, 20, 255, 255}, 4500), false},
      {v4({10, 20, 30, 41}, 4500), true}, {v4({10, 9, 9, 0}, 4500), true},
      {v4({10, 9, 9, 1}, 4500), true},    {v4({10, 9, 9, 2}, 4500), false},
      {v4({10, 20, 30, 41}, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_in_scope(*scope, c.address), c.in) << c.address.to_string();
}

struct EnvCase {
  std::map<std::string, std::string> variables;
  std::string message;  // empty: accepted
};

TEST(LanScope, EnvironmentTexts) {
  const std::string invalid_subnet = "Invalid company LAN subnet.";
  const std::string not_private = "Company LAN subnets must be private IPv4 ranges.";
  const std::string bad_port = "Invalid company LAN port.";
  const std::string set_port = "Set a valid company LAN port.";
  const std::string bad_domain = "Set a valid company DNS-SD discovery domain.";
  // A port or a discovery domain is accepted only together with company networks, so the cases
  // about their spelling need a valid subnet beside them.
  const std::string net = "10.0.0.0/8";
  const std::vector<EnvCase> cases = {
      {{{"PELNIX_LAN_SITE_SUBNETS", ""}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/8,"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/33"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/008"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0/8"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "010.0.0.0/8"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.256/8"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", "11.0.0.0/8"}}, not_private},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/7"}}, not_private},
      {{{"PELNIX_LAN_SITE_SUBNETS", "169.254.0.0/16"}}, not_private},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/0"}}, not_private},
      // The first bad piece decides.
      {{{"PELNIX_LAN_SITE_SUBNETS", "11.0.0.0/8,10.0.0.0"}}, not_private},
      {{{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0,11.0.0.0/8"}}, invalid_subnet},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", "+4500"}}, ""},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", " 4500"}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", "4500 "}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", "-1"}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", "65536"}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", ""}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", "+"}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_PORT", "0"}}, set_port},
      {{{"PELNIX_LAN_PORT", "4500"}}, set_port},
      // A port that is not a number is reported as such even without company networks.
      {{{"PELNIX_LAN_PORT", "x"}}, bad_port},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", "Corp.Example..."}}, ""},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", " -.example "}}, ""},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", "corp"}}, bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", "a..b"}}, bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", ".a.b"}}, bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", "..."}}, bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", ""}}, bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", "a_b.example"}},
       bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net},
        {"PELNIX_LAN_DISCOVERY_DOMAIN", std::string(64, 'a') + ".example"}},
       bad_domain},
      {{{"PELNIX_LAN_SITE_SUBNETS", net},
        {"PELNIX_LAN_DISCOVERY_DOMAIN", std::string(63, 'a') + ".example"}},
       ""},
      {{{"PELNIX_LAN_DISCOVERY_DOMAIN", "corp.example"}}, bad_domain},
      // Not Unicode: the domain is ignored, the others are errors.
      {{{"PELNIX_LAN_SITE_SUBNETS", net}, {"PELNIX_LAN_DISCOVERY_DOMAIN", "corp.\xff"}}, ""},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    env.variables = c.variables;
    env.interfaces = {adapter({10, 1, 1, 1}, 24)};
    const auto scope = env.read();
    std::string label;
    // Brackets around the value make blanks and empty texts visible in a failure message.
    for (const auto& [k, v] : c.variables) label += k + "=[" + v + "] ";
    if (c.message.empty()) {
      EXPECT_TRUE(scope) << label << scope.error().describe();
    } else {
      ASSERT_FALSE(scope) << label;
      EXPECT_EQ(scope.error().message(), c.message) << label;
      EXPECT_EQ(scope.error().find<NoLanInterface>(), nullptr);
    }
  }
}

TEST(LanScope, ParsedValues) {
  FakeEnvironment env;
  // The plus sign goes away in the number. In the domain the outer blanks are removed first, then
  // the trailing dots, and the letter case stays, which leaves "Corp.Example".
  env.variables = {{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/8"},
                   {"PELNIX_LAN_PORT", "+4500"},
                   {"PELNIX_LAN_DISCOVERY_DOMAIN", " Corp.Example... "}};
  env.interfaces = {adapter({10, 1, 1, 1}, 24)};
  const auto scope = env.read();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->port, 4500);
  EXPECT_EQ(scope->dns_domain, "Corp.Example");

  // 63 + 1 + 63 + 1 + 63 + 1 + 39 = 231 characters. No label is over 63, so only the total length
  // can be the reason for the refusal.
  const std::string long_domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(39, 'd');
  ASSERT_EQ(long_domain.size(), 231u);
  env.variables["PELNIX_LAN_DISCOVERY_DOMAIN"] = long_domain;
  EXPECT_FALSE(env.read());
  // Dropping one letter gives 230 characters, the longest domain accepted, with a first label of
  // 62.
  env.variables["PELNIX_LAN_DISCOVERY_DOMAIN"] = long_domain.substr(1);
  EXPECT_TRUE(env.read());
}

TEST(LanScope, TextsThatAreNotUnicodeAndListingFailures) {
  for (const char* name : {"PELNIX_LAN_SITE_SUBNETS", "PELNIX_LAN_PORT"}) {
    FakeEnvironment env;
    // Both variables start out valid and just one is overwritten, so the error must come from the
    // one named.
    env.variables = {{"PELNIX_LAN_SITE_SUBNETS", "10.0.0.0/8"}, {"PELNIX_LAN_PORT", "4500"}};
    // In UTF-8 the byte 0xc3 has to be followed by a continuation byte, and "(" is not one.
    env.variables[name] = "\xc3(";
    env.interfaces = {adapter({10, 1, 1, 1}, 24)};
    const auto scope = env.read();
    ASSERT_FALSE(scope) << name;
    EXPECT_NE(scope.error().message().find("not valid Unicode"), std::string::npos);
  }
  FakeEnvironment env;
  // The listing's own error is passed on unchanged. It must not look like a missing interface,
  // because here nothing is known about the interfaces.
  env.listing_fails = true;
  const auto scope = env.read();
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().message(), "listing failed");
  EXPECT_EQ(scope.error().find<NoLanInterface>(), nullptr);
}

TEST(LanScope, OrderAndEquality) {
  FakeEnvironment env;
  auto second = adapter({192, 168, 1, 20}, 24, 7);
  auto first = adapter({192, 168, 1, 20}, 24, std::nullopt);
  // Has the highest index of all, 9, and is still expected first: the address weighs more than the
  // index.
  auto low = adapter({10, 0, 0, 2}, 8, 9);
  auto same_a = adapter({172, 16, 0, 1}, 16, 3);
  same_a.name = "a";
  auto same_b = same_a;
  same_b.name = "b";
  // Given out of order on purpose, so the expected order can't come about without sorting.
  env.interfaces = {second, same_a, first, low, same_b};
  const auto scope = env.read();
  ASSERT_TRUE(scope);
  ASSERT_EQ(scope->interfaces.size(), 5u);
  EXPECT_EQ(scope->interfaces[0], low);
  EXPECT_EQ(scope->interfaces[1], same_a);  // equal keys keep the system's order
  EXPECT_EQ(scope->interfaces[2], same_b);
  EXPECT_EQ(scope->interfaces[3], first);  // an absent index sorts first
  EXPECT_EQ(scope->interfaces[4], second);

  EXPECT_EQ(*env.read(), *scope);
  // This entry of the fake ends up last in the sorted scope. A broadcast address set there, and
  // nothing else, is enough to make two scopes unequal.
  env.interfaces[0].broadcast = std::array<std::uint8_t, 4>{192, 168, 1, 255};
  EXPECT_NE(*env.read(), *scope);
}

TEST(LanScope, UsablePeerAddressLeavesOutOwnAddresses) {
  FakeEnvironment env;
  env.interfaces = {adapter({192, 168, 1, 20}, 24)};
  const auto scope = *env.read();
  const std::vector<SocketAddress> own = {v4({192, 168, 1, 20}, 4500)};
  EXPECT_FALSE(usable_peer_address(scope, own, v4({192, 168, 1, 20}, 4500)));
  EXPECT_TRUE(usable_peer_address(scope, own, v4({192, 168, 1, 20}, 4501)));
  EXPECT_TRUE(usable_peer_address(scope, own, v4({192, 168, 1, 21}, 4500)));
  EXPECT_FALSE(usable_peer_address(scope, own, v4({192, 168, 2, 21}, 4500)));
}

TEST(LanScope, HostInterfacesAreListed) {
  const auto listed = list_host_interfaces();
  ASSERT_TRUE(listed) << listed.error().describe();
  // Every host has a loopback interface, which is never approved.
  const auto lo = std::ranges::find_if(*listed, [](const LanInterface& i) {
    return i.address == SocketAddress::v4({127, 0, 0, 1}, 0);
  });
  // Has to stop the test here, since `lo` is dereferenced below and the end iterator points at
  // nothing.
  ASSERT_NE(lo, listed->end());
  EXPECT_EQ(lo->prefix_length, 8);
  EXPECT_TRUE(lo->index.has_value());
}

}  // namespace
}  // namespace pelnix::lan
