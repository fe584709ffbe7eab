// The unicast DNS-SD walk against a name server of the tests' own on loopback, the two TXT
// acceptors, and the listing of nearby devices.

#include "core/lan/discovery/site_discovery.hpp"

#include <gtest/gtest.h>

#include "core/lan/lan_sites.hpp"
#include "tests/support/mdns_loopback.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/test_dns_server.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
namespace type = dns::type;

// The service scope takes the domain without a final dot, while the record names in these tests
// are written in full with one. kService has to stay under this domain, since the CompanyService
// tests publish there and hand over nothing but the domain.
const std::string kDomain = "corp.example";
const std::string kService = "_pelnix-private._udp.corp.example.";
// Both tags are 64 hex digits, the length the acceptors take; AccountEntries below shows 63 and 65
// being refused.
const std::string kTagA(64, 'a');
const std::string kTagB(64, 'b');

dns::Name name(const std::string& text) {
  return *dns::Name::from_text(text);
}
// Adding 1000 keeps the number at four digits, so 28 zeros and those four give the 32 hex digits
// of a UUID without hyphens. label(5) ends in 1005. An index above 8999 would make the label too
// long.
std::string label(int i) {
  std::string out = "0000000000000000000000000000" + std::to_string(1000 + i);
  return out;
}
std::string instance(int i) {
  return label(i) + "." + kService;
}
// The expected id comes from the same name parser that discovery offers, so the tests need no UUID
// of their own. The result is dereferenced unchecked, which holds as long as label() yields 32
// digits.
Uuid instance_id(int i) {
  return *instance_id_from_name(instance(i), kService);
}

// Publishes device `i`: PTR, TXT, SRV and an A record of its own host.
void publish(testing::TestDnsServer& dns, int i, const std::string& tag, std::uint16_t port = 45000,
             dns::Ipv4 ip = {127, 0, 0, 2}) {
  const std::string host = "h" + std::to_string(i) + ".corp.example.";
  dns.add(kService, type::PTR, name(instance(i)));
  dns.add(instance(i), type::TXT, dns::TxtStrings{"account=" + tag});
  dns.add(instance(i), type::SRV, dns::SrvData{0, 0, port, name(host)});
  dns.add(host, type::A, ip);
}

// Members are initialised in this order, so dns has to stay above resolver, which takes its
// address. The runtime comes first and is therefore destroyed last.
struct Walk {
  runtime::Runtime rt{2, 1};
  testing::TestDnsServer dns;
  std::shared_ptr<DnsResolver> resolver = *DnsResolver::with_servers({dns.address()});

  template <class T>
  Result<std::vector<Site<T>>> run(SiteAcceptor<T> acceptor) {
    return testing::run(rt, resolve_lan_sites<T>(resolver, kService, std::move(acceptor)));
  }
  // The two empty ids mean no own instance to leave out and no single instance to keep, so the
  // name and the account entry alone decide.
  Result<std::vector<Site<SiteTag>>> sites() {
    return run<SiteTag>([](std::string_view text, std::string_view entry) {
      return match_site_txt(std::nullopt, std::nullopt, kService, text, entry);
    });
  }
  // Counts questions of one record type by adding up comparisons. The server's log shows what the
  // walk skipped, which the returned sites cannot show.
  std::size_t asked(std::uint16_t t) const {
    std::size_t n = 0;
    for (const auto& q : dns.questions()) n += q.second == t;
    return n;
  }
};

TEST(SiteWalk, FindsPublishedDevicesInRecordOrder) {
  Walk w;
  publish(w.dns, 1, kTagA);
  // Tag, port and address all differ from device 1, so records joined to the wrong device would be
  // noticed.
  publish(w.dns, 2, kTagB, 45001, {127, 0, 0, 3});
  const auto sites = w.sites();
  ASSERT_TRUE(sites) << sites.error().describe();
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].value.instance, instance_id(1));
  EXPECT_EQ((*sites)[0].value.account_tag, kTagA);
  EXPECT_EQ((*sites)[0].address, SocketAddress::v4({127, 0, 0, 2}, 45000));
  EXPECT_EQ((*sites)[1].address, SocketAddress::v4({127, 0, 0, 3}, 45001));
  EXPECT_EQ(w.dns.questions().size(), 1u + 2 * 3) << "PTR, then TXT, SRV and A of each";
}

TEST(SiteWalk, LooksAtTheFirst128RecordsOnly) {
  Walk w;
  // Puts a record of another type into the answer to the PTR question, to show that the limit
  // counts records before their type is looked at.
  w.dns.add_to_answer(kService, type::PTR, type::CNAME, name("alias.corp.example."));
  // Short labels keep the answer within one UDP answer of 4096 bytes.
  for (int i = 0; i < 200; ++i)
    w.dns.add(kService, type::PTR, name("d" + std::to_string(i) + "." + kService));
  const auto sites = w.sites();
  ASSERT_TRUE(sites) << sites.error().describe();
  // None of these names has a TXT record. Such an instance is skipped, so the walk still succeeds,
  // with an empty list.
  EXPECT_TRUE(sites->empty());
  // One CNAME and 127 PTR records fill the limit, so the other 73 of the 200 names are never
  // followed.
  EXPECT_EQ(w.asked(type::TXT), 127u) << "the CNAME took one of the 128 places";
}

TEST(SiteWalk, SkipsBrokenInstancesAndFollowsEverySrv) {
  Walk w;
  publish(w.dns, 1, kTagA);
  w.dns.fail_name(instance(1));  // its TXT question fails
  publish(w.dns, 2, kTagB);
  // Device 3: two SRV records on one host, and one whose host has only an IPv6 address.
  w.dns.add(kService, type::PTR, name(instance(3)));
  // The first entry is no account entry and is passed over. Of the two valid ones after it the
  // earlier wins, so the tag must be kTagA.
  w.dns.add(instance(3), type::TXT,
            dns::TxtStrings{"note=x", "account=" + kTagA, "account=" + kTagB});
  w.dns.add(instance(3), type::SRV, dns::SrvData{0, 0, 7000, name("h3.corp.example.")});
  w.dns.add(instance(3), type::SRV, dns::SrvData{5, 5, 7001, name("h3.corp.example.")});
  // This host has no A record, so port 7002 yields no site, while the other SRV records of the
  // same device still count.
  w.dns.add(instance(3), type::SRV, dns::SrvData{0, 0, 7002, name("v6.corp.example.")});
  // Port 0 is not filtered out by the walk; it turns up in the expected list below.
  w.dns.add(instance(3), type::SRV, dns::SrvData{0, 0, 0, name("h3.corp.example.")});
  w.dns.add("h3.corp.example.", type::A, dns::Ipv4{127, 0, 0, 9});
  w.dns.add("v6.corp.example.", type::AAAA, dns::Ipv6{0xfe, 0x80});
  // Device 4: no acceptable entry at all, so its SRV is never asked for.
  w.dns.add(kService, type::PTR, name(instance(4)));
  w.dns.add(instance(4), type::TXT, dns::TxtStrings{"account=" + std::string(63, 'a')});
  const auto sites = w.sites();
  ASSERT_TRUE(sites) << sites.error().describe();
  std::vector<SocketAddress> addresses;
  for (const auto& s : *sites) {
    addresses.push_back(s.address);
    if (s.value.instance == instance_id(3)) {
      EXPECT_EQ(s.value.account_tag, kTagA) << "the first entry decides";
    }
  }
  // Sites follow the order of the PTR records and, within a device, that of the SRV records.
  // Priority does not sort them: the record with priority 5 keeps its place between two with
  // priority 0.
  EXPECT_EQ(addresses,
            (std::vector<SocketAddress>{
                SocketAddress::v4({127, 0, 0, 2}, 45000), SocketAddress::v4({127, 0, 0, 9}, 7000),
                SocketAddress::v4({127, 0, 0, 9}, 7001), SocketAddress::v4({127, 0, 0, 9}, 0)}));
  // Only devices 2 and 3 get this far: device 1 drops out at its failed TXT question and device 4
  // for lack of a valid entry.
  EXPECT_EQ(w.asked(type::SRV), 2u);
}

TEST(SiteWalk, PtrFailuresEndTheWalk) {
  Walk w;
  auto missing = w.sites();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().find<NoRecords>()) << "NXDOMAIN counts as no records";
  EXPECT_EQ(w.dns.questions().size(), 1u);

  w.dns.add(kService, type::TXT, dns::TxtStrings{"x"});  // the name exists, without PTR records
  auto empty = w.sites();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().find<NoRecords>());

  // A failing server must stay distinct from a name without records, because the listing of
  // devices reports the first as an error and takes the second as an empty result.
  w.dns.fail_name(kService);
  auto failed = w.sites();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().find<NoRecords>());
}

TEST(SiteWalk, DeadlineDropsASlowWalk) {
  Walk w;
  publish(w.dns, 1, kTagA);
  // PTR, TXT, SRV and A depend on one another and are asked in turn, so four answers held back by
  // 400 ms need at least 1600 ms. The 600 ms deadline passes during the second question.
  w.dns.set_delay(400ms);
  runtime::SystemClock clock;
  // Kept in a variable and passed by name, so that the second walk can use the same acceptor
  // again.
  SiteAcceptor<SiteTag> acceptor = [](std::string_view text, std::string_view entry) {
    return match_site_txt(std::nullopt, std::nullopt, kService, text, entry);
  };
  const auto started = std::chrono::steady_clock::now();
  const auto dropped = testing::run(
      w.rt, resolve_lan_sites_within<SiteTag>(w.resolver, kService, acceptor, clock, 600ms));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().find<WalkDeadlinePassed>());
  // The bound lies below the 1600 ms of a full walk, so it proves that the walk was dropped midway
  // and not merely judged late.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  w.dns.set_delay(0ms);
  const auto done = testing::run(
      w.rt, resolve_lan_sites_within<SiteTag>(w.resolver, kService, acceptor, clock, 3s));
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(done->size(), 1u);
}

TEST(SiteAcceptors, AccountEntries) {
  // Maps each wanted tag to the account it stands for. kTagB is left out on purpose, as a
  // well-formed tag that nobody asked for.
  const WantedTags wanted = {{kTagA, Uuid{{1}}}, {std::string(64, 'c'), Uuid{{2}}}};
  const std::string text = dns::ascii_lower(instance(1));
  // The site column asks whether the entry is well formed, the account column whether its tag is
  // also wanted. Upper-case digits are well formed but do not match the lower-case wanted tag. The
  // entry with 62 letters and a two-byte character has 64 bytes, so its length passes and the
  // digit check has to refuse it.
  const struct {
    std::string entry;
    bool site, account;
  } cases[] = {
      {"account=" + kTagA, true, true},
      {"account=" + kTagB, true, false},
      {"account=" + std::string(64, 'A'), true, false},
      {"account=" + std::string(63, 'a'), false, false},
      {"account=" + std::string(65, 'a'), false, false},
      {"account=" + std::string(63, 'a') + "g", false, false},
      {"account=" + std::string(62, 'a') + "\xC3\xA4", false, false},
      {"Account=" + kTagA, false, false},
      {"account", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_site_txt(std::nullopt, std::nullopt, kService, text, c.entry).has_value(),
              c.site)
        << c.entry;
    EXPECT_EQ(match_account_txt(wanted, c.entry).has_value(), c.account) << c.entry;
  }
  EXPECT_EQ(*match_account_txt(wanted, "account=" + kTagA), Uuid{{1}});
  EXPECT_FALSE(match_account_txt({}, "account=" + kTagA));
  // The tag comes back exactly as published, without a change of case.
  EXPECT_EQ(
      match_site_txt(std::nullopt, std::nullopt, kService, text, "account=" + std::string(64, 'A'))
          ->account_tag,
      std::string(64, 'A'));

  // The instance name: a UUID label under the walked service, not the own one, the one asked for.
  const auto entry = "account=" + kTagA;
  EXPECT_FALSE(
      match_site_txt(std::nullopt, std::nullopt, kService, "not-a-uuid." + kService, entry));
  EXPECT_FALSE(match_site_txt(std::nullopt, std::nullopt, kService,
                              label(1) + "._pelnix-private._udp.other.example.", entry));
  // The first id is the own instance and refuses a match; the second is the one asked for and
  // refuses everything else.
  EXPECT_FALSE(match_site_txt(instance_id(1), std::nullopt, kService, text, entry));
  EXPECT_FALSE(match_site_txt(std::nullopt, instance_id(2), kService, text, entry));
  EXPECT_TRUE(match_site_txt(instance_id(2), instance_id(1), kService, text, entry));
  EXPECT_TRUE(match_account_txt(wanted, entry)) << "the account acceptor never reads the name";
}

// A service on loopback in company mode with the test's name server.
struct CompanyService {
  runtime::Runtime rt{2, 1};
  testing::TestDnsServer dns;
  pelnix::testing::TestAuthority authority;
  Uuid account = Uuid::new_v4();
  std::shared_ptr<const LanIdentity> identity;
  // Declared last and so destroyed first, while the runtime, name server and identity it was
  // started with still exist.
  std::unique_ptr<LanService> service;

  explicit CompanyService(bool with_domain = true) {
    const auto key = *generate_device_key();
    // The credential has to be issued for this same key and account, or building the identity
    // fails.
    identity = *build_lan_tls_configs(account, key, authority.credential(*key, account));
    auto hooks = testing::loopback_service_hooks(testing::free_udp_port());
    // Set before the start, so that the service's resolver asks the test server and not the name
    // servers of the machine.
    hooks.name_servers = {dns.address()};
    auto scope = testing::loopback_scope();
    if (with_domain) scope.dns_domain = kDomain;
    service = *start_lan_service(rt.executor(), scope, *identity, "prefix", account, &hooks);
  }
  // Writes straight into the service's record table under its lock, in place of a multicast
  // announcement. A second call with the same name replaces the first record.
  void record(const std::string& full_name, const std::string& tag,
              std::vector<SocketAddress> addresses) {
    (*service->records->lock())[full_name] = DiscoveryRecord{tag, std::move(addresses)};
  }
  Result<std::map<Uuid, LanSite>> discover(std::optional<Uuid> only = std::nullopt) {
    return testing::run(rt, discover_lan_sites(*service, only));
  }
};

TEST(DiscoverLanSites, MergesRecordsAndTheUnicastWalk) {
  CompanyService c;
  const std::string mdns_name = label(5) + "." + kServiceType;
  const Uuid mdns_id = *instance_id_from_name(mdns_name, kServiceType);
  // The second address is the service's own. It must be missing from the merged result, although
  // the record itself is kept.
  c.record(mdns_name, kTagA, {SocketAddress::v4({127, 0, 0, 5}, 4000), c.service->addresses[0]});
  c.record(c.service->service_name, kTagA, {SocketAddress::v4({127, 0, 0, 7}, 4000)});  // our own
  c.record("not-a-uuid." + std::string(kServiceType), kTagA,
           {SocketAddress::v4({127, 0, 0, 8}, 4000)});
  publish(c.dns, 1, kTagB, 45000, {127, 0, 0, 2});
  publish(c.dns, 5, kTagA, 4001, {127, 0, 0, 5});  // the same device by unicast, another port
  // Our own unicast instance is not listed either.
  const std::string own_label = c.service->service_name.substr(0, 32);
  c.dns.add(kService, type::PTR, name(own_label + "." + kService));
  c.dns.add(own_label + "." + kService, type::TXT, dns::TxtStrings{"account=" + kTagA});

  const auto sites = c.discover();
  ASSERT_TRUE(sites) << sites.error().describe();
  // Devices 1 and 5 remain. The two own entries and the name that is no UUID are gone.
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ(sites->at(mdns_id).account_tag, kTagA);
  // Both sources gave the same id, so their addresses are joined in one set: port 4000 from the
  // record and 4001 from the walk.
  EXPECT_EQ(sites->at(mdns_id).addresses,
            (std::set<SocketAddress>{SocketAddress::v4({127, 0, 0, 5}, 4000),
                                     SocketAddress::v4({127, 0, 0, 5}, 4001)}));
  EXPECT_EQ(sites->at(instance_id(1)).addresses,
            (std::set<SocketAddress>{SocketAddress::v4({127, 0, 0, 2}, 45000)}));

  const auto only = c.discover(instance_id(1));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 1u);
  EXPECT_TRUE(only->contains(instance_id(1)));
}

TEST(DiscoverLanSites, FailsOnlyWhenTheWalkFailedAndNothingWasFound) {
  CompanyService c;
  auto none = c.discover();
  ASSERT_TRUE(none) << "a domain without published devices is not a failure";
  EXPECT_TRUE(none->empty());

  c.dns.fail_name(kService);
  auto failed = c.discover();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Site discovery failed.");
  EXPECT_EQ(failed.error().chain().size(), 1u);

  const std::string mdns_name = label(5) + "." + kServiceType;
  c.record(mdns_name, kTagA, {SocketAddress::v4({127, 0, 0, 5}, 4000)});
  // The walk still fails here, but a device known from multicast is enough for success.
  EXPECT_TRUE(c.discover());
  // The filter applies before the check for an empty result: device 5 is known but not asked for,
  // so nothing was found and the failed walk is reported.
  auto other = c.discover(instance_id(9));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Site discovery failed.");

  // Without a domain there is no resolver and no walk that could fail, so finding nothing is a
  // plain empty result.
  CompanyService plain(false);
  EXPECT_FALSE(plain.service->resolver);
  auto listed = plain.discover(instance_id(9));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace pelnix::lan
