/*
 * Checks how instances announced on the local network are named, tagged and remembered. Most tests
 * build a browse event by hand, feed it to apply_browse_event and look at a copy of the table it
 * fills, so no network is involved. One form of that call keeps the records that are listed now;
 * the other takes a second table and a time as well, and also remembers instances that have gone.
 * Times are passed in, so ageing is tested without waiting.
 */
#include "core/lan/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "core/util/hex.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::lan {
namespace {

const std::string kTag(64, 'b');
// 32 hex digits, a dot and the service type: the form from which instance_id_from_name can read an
// id.
const std::string kName = std::string("0123456789abcdef0123456789abcdef.") + kServiceType;

// A Resolved event with a fixed port of 45000, so the addresses expected below carry that port.
// The default address serves tests that do not look at it; pass an empty list for an instance
// without IPv4.
BrowseEvent resolved(const std::string& name, std::vector<std::string> txt,
                     std::vector<Ipv4Address> ipv4 = {{10, 0, 0, 1}}) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Resolved;
  e.full_name = name;
  e.port = 45000;
  e.txt = std::move(txt);
  e.ipv4 = std::move(ipv4);
  return e;
}

TEST(Discovery, AccountTagAndNames) {
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(discovery_account_tag("", Uuid{}), to_hex(sha256(zeros)));
  std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  abc.insert(abc.end(), 16, 0);
  // The tag is the lower-case hex of SHA-256 over the text followed directly by the 16 bytes of
  // the id. "abc" thus gives 3 + 16 = 19 bytes, with no separator between them.
  EXPECT_EQ(discovery_account_tag("abc", Uuid{}), to_hex(sha256(abc)));
  EXPECT_EQ(std::string(kServiceType).size(), 27u);

  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  // The first 16 bytes of the digest are taken as they are: bytes 6 and 8 stay 06 and 08, so no
  // UUID version or variant bits are written over them. Fewer than 16 bytes throw.
  EXPECT_EQ(discovery_instance(digest).to_simple(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_THROW(discovery_instance(std::span<const std::uint8_t>(digest).first(15)),
               std::logic_error);

  EXPECT_EQ(site_service_name("Corp.Example"), "_pelnix-private._udp.corp.example.");
  EXPECT_TRUE(is_account_tag(std::string(64, 'F')));
  EXPECT_FALSE(is_account_tag(std::string(63, 'f')));
  // The right length is not enough: 63 hex digits and a "g" make 64 characters but no tag.
  EXPECT_FALSE(is_account_tag(std::string(63, 'f') + "g"));
}

TEST(Discovery, InstanceIdFromName) {
  const std::string type = kServiceType;
  // The id may be written in the usual UUID forms, in either case. Refused are 31 digits, another
  // character in place of the dot, another service type, and the bare type with no instance before
  // it. The type itself must match in case: "_PELNIX" is not found.
  const struct {
    std::string name;
    bool found;
  } cases[] = {
      {kName, true},
      {"0123456789ABCDEF0123456789ABCDEF." + type, true},
      {"01234567-89ab-cdef-0123-456789abcdef." + type, true},
      {"{01234567-89ab-cdef-0123-456789abcdef}." + type, true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef." + type, true},
      {"0123456789abcdef0123456789abcde." + type, false},
      {"0123456789abcdef0123456789abcdef_" + type, false},
      {"0123456789abcdef0123456789abcdef._other._udp.local.", false},
      {"0123456789abcdef0123456789abcdef." + std::string("_PELNIX-private._udp.local."), false},
      {type, false},
  };
  for (const auto& c : cases) {
    const auto id = instance_id_from_name(c.name, type);
    EXPECT_EQ(id.has_value(), c.found) << c.name;
    if (id) {
      // The accepted spellings all lead to the same id, so one instance cannot appear as several
      // by changing how it writes its name.
      EXPECT_EQ(id->to_simple(), "0123456789abcdef0123456789abcdef");
    }
  }
}

TEST(Discovery, AnnouncementChecksItsTxtEntries) {
  const auto a =
      register_lan_service("label", "label.local.", {{10, 0, 0, 1}}, 45000, {"account=" + kTag});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->full_name(), std::string("label.") + kServiceType);
  EXPECT_EQ(a->host_ttl, 120u);
  EXPECT_EQ(a->other_ttl, 4500u);
  // One TXT entry holds at most 255 bytes, key and "=" included: 2 + 253 just fits, 2 + 254 does
  // not.
  EXPECT_TRUE(register_lan_service("l", "l.local.", {}, 1, {"k=" + std::string(253, 'v')}));
  EXPECT_FALSE(register_lan_service("l", "l.local.", {}, 1, {"k=" + std::string(254, 'v')}));
  // The key must be ASCII and, in the next check, not empty.
  EXPECT_FALSE(register_lan_service("l", "l.local.", {}, 1, {"k\xC3\xA4=v"}));
  EXPECT_FALSE(register_lan_service("l", "l.local.", {}, 1, {"=v"}));
}

TEST(Discovery, BrowseEventsFillTheTable) {
  DiscoveryRecords records(kDiscoveryRecordsRole);
  // The lambda returns by value, so each call gives a fresh copy of the table. Do not keep a
  // reference into the result past the statement that makes it.
  const auto table = [&] { return records.with([](const DiscoveryTable& t) { return t; }); };

  // The key is found after an unrelated entry and in another case. Each of the two addresses is
  // paired with the event's port.
  apply_browse_event(
      records, resolved(kName, {"other=1", "Account=" + kTag}, {{10, 0, 0, 1}, {10, 0, 0, 2}}));
  ASSERT_EQ(table().size(), 1u);
  EXPECT_EQ(table().at(kName).account_tag, kTag);
  EXPECT_EQ(table().at(kName).addresses,
            (std::vector<SocketAddress>{SocketAddress::v4({10, 0, 0, 1}, 45000),
                                        SocketAddress::v4({10, 0, 0, 2}, 45000)}));

  // Kept as announced, upper case too; only IPv6: an empty list.
  const std::string upper(64, 'C');
  apply_browse_event(records, resolved(kName, {"account=" + upper}, {}));
  EXPECT_EQ(table().at(kName).account_tag, upper);
  EXPECT_TRUE(table().at(kName).addresses.empty());

  for (const auto& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    // A good tag goes in first each time, so the check shows that the bad one removes the record
    // and does not merely fail to add it.
    apply_browse_event(records, resolved(kName, {"account=" + kTag}));
    apply_browse_event(records, resolved(kName, {"account=" + bad}));
    EXPECT_FALSE(table().contains(kName)) << bad;
  }
  apply_browse_event(records, resolved(kName, {"account=" + kTag}));
  // An entry without "=" has no value, and is treated like a bad tag.
  apply_browse_event(records, resolved(kName, {"account"}));
  EXPECT_FALSE(table().contains(kName));

  apply_browse_event(records, resolved(kName, {"account=" + kTag}));
  BrowseEvent removed;
  removed.kind = BrowseEvent::Kind::Removed;
  removed.full_name = kName;
  apply_browse_event(records, removed);
  EXPECT_TRUE(table().empty());

  // At most 512 names; those already held keep being updated.
  for (int i = 0; i < 600; ++i)
    apply_browse_event(records, resolved("n" + std::to_string(i), {"account=" + kTag}));
  // The table was empty before the loop, so the names that came first hold the places and n599 is
  // turned away. The limit applies to new names, which is why n0 can still change its tag below.
  EXPECT_EQ(table().size(), kMaxDiscoveryRecords);
  EXPECT_FALSE(table().contains("n599"));
  apply_browse_event(records, resolved("n0", {"account=" + upper}));
  EXPECT_EQ(table().at("n0").account_tag, upper);
}

TEST(Discovery, InstancesPushedOutOfTheListingStaySeenTheOldestFirst) {
  using Steady = std::chrono::steady_clock;
  DiscoveryRecords records(kDiscoveryRecordsRole);
  SeenInstances seen(kSeenInstancesRole);
  const auto table = [&] { return seen.with([](const SeenTable& t) { return t; }); };
  // A made-up point one hour after the clock's epoch. The steps below are counted from it, so the
  // result does not depend on when the test runs.
  const auto t0 = Steady::time_point{} + std::chrono::hours(1);
  const auto removed = [](const std::string& name) {
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::Removed;
    e.full_name = name;
    return e;
  };
  const std::string other(64, 'b');

  // Bob's device is listed, then pushed out by copies of his tag; it stays seen, unlisted, with
  // its address and since when it has been known.
  apply_browse_event(records, seen, resolved("bob", {"account=" + kTag}, {{10, 0, 0, 2}}), t0);
  apply_browse_event(records, seen, removed("bob"), t0 + std::chrono::seconds(5));
  // The removal takes bob out of the listing but not out of this table: the entry stays with
  // listed set to false, and first_seen remains t0 and not the time of the removal.
  ASSERT_TRUE(table().contains("bob"));
  EXPECT_FALSE(table().at("bob").listed);
  EXPECT_EQ(table().at("bob").first_seen, t0);
  EXPECT_EQ(table().at("bob").addresses,
            (std::vector<SocketAddress>{SocketAddress::v4({10, 0, 0, 2}, 45000)}));
  // Listed again, it keeps its age.
  apply_browse_event(records, seen, resolved("bob", {"account=" + kTag}, {{10, 0, 0, 2}}),
                     t0 + std::chrono::seconds(6));
  EXPECT_TRUE(table().at("bob").listed);
  // Being resolved at t0 + 6 s does not make it new: first_seen is still t0. The removals below
  // count on this, since age decides who stays.
  EXPECT_EQ(table().at("bob").first_seen, t0);
  apply_browse_event(records, seen, removed("bob"), t0 + std::chrono::seconds(7));

  // However many copies come and go after it, the newest of them go first.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "fake" + std::to_string(i);
    // Each copy is a second younger than the one before, and is listed and removed at the same
    // moment, so only its place in time sets it apart.
    const auto at = t0 + std::chrono::seconds(10 + i);
    apply_browse_event(records, seen, resolved(name, {"account=" + kTag}), at);
    apply_browse_event(records, seen, removed(name), at);
  }
  const auto unlisted = [&](const std::string& tag) {
    return std::ranges::count_if(
        table(), [&](const auto& e) { return !e.second.listed && e.second.account_tag == tag; });
  };
  // Bob and 40 copies share the tag, 41 in all, and the count stops at the limit. The oldest are
  // kept, so bob and fake0 are there while fake39, the last to come, is not.
  EXPECT_EQ(unlisted(kTag), static_cast<long>(kMaxUnlistedPerTag));
  EXPECT_TRUE(table().contains("bob"));
  EXPECT_TRUE(table().contains("fake0"));
  EXPECT_FALSE(table().contains("fake39"));

  // Nor do many tags, each once, push it out; of all, the newest of the tag that holds the most.
  for (std::size_t i = 0; i < kMaxUnlisted; ++i) {
    const std::string name = "other" + std::to_string(i);
    std::string tag = other;
    // Eight digits replace eight characters, so the tag keeps its 64 hex digits and differs for
    // each i: it starts with 10000000, then 10000001, and so on.
    tag.replace(0, 8, std::to_string(10'000'000 + i));
    apply_browse_event(records, seen, resolved(name, {"account=" + tag}),
                       t0 + std::chrono::minutes(1));
    apply_browse_event(records, seen, removed(name), t0 + std::chrono::minutes(1));
  }
  // The loop alone adds as many instances as the table may hold unlisted, on top of those already
  // there, so some must be dropped.
  EXPECT_LE(static_cast<std::size_t>(
                std::ranges::count_if(table(), [](const auto& e) { return !e.second.listed; })),
            kMaxUnlisted);
  EXPECT_TRUE(table().contains("bob"));

  // An instance that stops claiming a tag had none; one away longer than its pointer would have
  // lived goes.
  apply_browse_event(records, seen, resolved("carol", {"account=" + other}), t0);
  // Unlike a removal, which leaves an unlisted entry, a new announcement without a tag deletes the
  // entry altogether.
  apply_browse_event(records, seen, resolved("carol", {"note=1"}), t0);
  EXPECT_FALSE(table().contains("carol"));
  // Bob was last removed at t0 + 7 s, so this is one second past its lifetime. No event names bob
  // again: the events for dave must clear it out.
  const auto later = t0 + std::chrono::seconds(7) + kUnlistedLifetime + std::chrono::seconds(1);
  apply_browse_event(records, seen, resolved("dave", {"account=" + other}), later);
  apply_browse_event(records, seen, removed("dave"), later);
  EXPECT_FALSE(table().contains("bob"));
  EXPECT_TRUE(table().contains("dave"));
}

}  // namespace
}  // namespace pelnix::lan
