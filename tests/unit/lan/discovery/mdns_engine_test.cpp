// The responder's protocol side on a simulated link: engines exchange what they would send,
// with time moved by the test.

#include "core/lan/discovery/mdns_engine.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/lan/discovery/discovery.hpp"

namespace pelnix::lan::mdns {
namespace {

using namespace std::chrono_literals;
namespace type = dns::type;

constexpr const char* kType = "_pelnix-private._udp.local.";

ServiceAnnouncement announcement(const std::string& label, Ipv4Address ip,
                                 std::uint16_t port = 45000) {
  ServiceAnnouncement a;
  a.service_type = kType;
  a.label = label;
  a.host_name = label + ".local.";
  a.addresses = {ip};
  a.port = port;
  a.txt = {"account=" + std::string(64, 'a')};
  return a;
}

// Devices on one link; everything multicast reaches every other device.
struct Link {
  struct Device {
    Engine engine;
    Ipv4Address ip;
    std::vector<Event> events;
    bool connected = true;
  };
  std::vector<std::unique_ptr<Device>> devices;
  TimePoint now = Clock::time_point() + 1000h;
  std::vector<std::pair<SocketAddress, dns::Message>>
      unicast_to_others;  // to addresses no device has
  std::size_t multicast_packets = 0;

  Device& add(Ipv4Address ip) {
    devices.push_back(std::make_unique<Device>(
        Device{Engine(5353, static_cast<std::uint32_t>(devices.size() + 7)), ip, {}}));
    devices.back()->engine.set_interfaces({{2, ip, 24}}, now);
    return *devices.back();
  }

  void deliver() {
    for (int round = 0; round < 4; ++round) {
      for (auto& d : devices) {
        for (auto& out : d->engine.take_outgoing()) {
          if (!d->connected) continue;
          // Through the codec, as on the wire.
          const auto bytes = dns::write_message(out.message, kMdnsMaxPacket);
          ASSERT_TRUE(bytes) << bytes.error().describe();
          const auto message = *dns::parse_message(*bytes);
          const auto from = SocketAddress::v4(d->ip, 5353);
          if (!out.destination) ++multicast_packets;
          bool delivered = false;
          for (auto& other : devices) {
            if (other.get() == d.get() || !other->connected) continue;
            if (out.destination && out.destination->ip[3] != other->ip[3]) continue;
            other->engine.receive(message, from, 2, now);
            delivered = true;
          }
          if (out.destination && !delivered)
            unicast_to_others.emplace_back(*out.destination, message);
        }
      }
    }
    for (auto& d : devices)
      for (auto& e : d->engine.take_events()) d->events.push_back(std::move(e));
  }

  // Moves time in steps of 10 ms, or `step`, ticking and delivering as it goes.
  void run_for(Clock::duration d, Clock::duration step = 10ms) {
    const auto end = now + d;
    while (now < end) {
      for (auto& dev : devices) dev->engine.tick(now);
      deliver();
      now += step;
    }
  }
};

// A device at 10.0.0.1 and one at 10.0.0.2.
struct TwoDevices {
  Link link;
  Link::Device& a = link.add({10, 0, 0, 1});
  Link::Device& b = link.add({10, 0, 0, 2});
};

std::size_t count(const std::vector<Event>& events, BrowseEvent::Kind kind,
                  const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : events)
    if (e.event.kind == kind && e.event.full_name == name) ++n;
  return n;
}

TEST(MdnsEngine, AnnouncementIsResolvedAndGoodbyeRemovesIt) {
  TwoDevices t;
  auto& [link, a, b] = t;
  b.engine.add_browse(kType, link.now);
  ASSERT_TRUE(a.engine.add_service(announcement("aaaa", {10, 0, 0, 1}), link.now));
  link.run_for(2s);
  ASSERT_EQ(count(b.events, BrowseEvent::Kind::Resolved, std::string("aaaa.") + kType), 1u);
  const auto& seen = b.events.front().event;
  EXPECT_EQ(b.events.front().service_type, kType);
  EXPECT_EQ(seen.port, 45000);
  EXPECT_EQ(seen.host_name, "aaaa.local.");
  EXPECT_EQ(seen.txt, (std::vector<std::string>{"account=" + std::string(64, 'a')}));
  EXPECT_EQ(seen.ipv4, (std::vector<Ipv4Address>{{10, 0, 0, 1}}));

  // Quiet afterwards: the browse backs off and nothing changes, so nothing new is reported.
  link.run_for(20s);
  EXPECT_EQ(b.events.size(), 1u);

  EXPECT_TRUE(a.engine.remove_service(std::string("aaaa.") + kType));
  EXPECT_FALSE(a.engine.remove_service("nothing." + std::string(kType)));
  link.run_for(2s);
  EXPECT_EQ(count(b.events, BrowseEvent::Kind::Removed, std::string("aaaa.") + kType), 1u);
}

TEST(MdnsEngine, AnAnswerWaitingForItsDelayDoesNotOutliveTheGoodbye) {
  TwoDevices t;
  auto& [link, a, b] = t;
  b.engine.add_browse(kType, link.now);
  ASSERT_TRUE(a.engine.add_service(announcement("late", {10, 0, 0, 1}), link.now));
  link.run_for(5s);
  ASSERT_EQ(count(b.events, BrowseEvent::Kind::Resolved, std::string("late.") + kType), 1u);

  // A third device asks just before the service goes: the shared answer waits for its delay.
  dns::Message query;
  query.questions.push_back({*dns::Name::from_text(kType), type::PTR, dns::kClassIn, false});
  a.engine.receive(query, SocketAddress::v4({10, 0, 0, 3}, 5353), 2, link.now);
  EXPECT_TRUE(a.engine.remove_service(std::string("late.") + kType));
  link.run_for(3s);
  EXPECT_EQ(count(b.events, BrowseEvent::Kind::Removed, std::string("late.") + kType), 1u);
}

TEST(MdnsEngine, BrowserStartedLaterAsksAndGetsAnswers) {
  TwoDevices t;
  auto& [link, a, b] = t;
  ASSERT_TRUE(a.engine.add_service(announcement("late", {10, 0, 0, 1}), link.now));
  link.run_for(5s);  // probed and announced before anyone browses
  b.engine.add_browse(kType, link.now);
  link.run_for(1s);
  EXPECT_EQ(count(b.events, BrowseEvent::Kind::Resolved, std::string("late.") + kType), 1u);
}

TEST(MdnsEngine, SilentDeviceIsRemovedWhenItsRecordsExpire) {
  TwoDevices t;
  auto& [link, a, b] = t;
  b.engine.add_browse(kType, link.now);
  auto ann = announcement("gone", {10, 0, 0, 1});
  ann.host_ttl = 10;
  ASSERT_TRUE(a.engine.add_service(ann, link.now));
  link.run_for(3s);
  ASSERT_EQ(count(b.events, BrowseEvent::Kind::Resolved, std::string("gone.") + kType), 1u);
  // While the device answers, the refresh queries keep the records alive past their lifetime.
  link.run_for(15s);
  EXPECT_EQ(count(b.events, BrowseEvent::Kind::Removed, std::string("gone.") + kType), 0u);
  a.connected = false;  // the link goes down without a goodbye
  link.run_for(12s);
  EXPECT_EQ(count(b.events, BrowseEvent::Kind::Removed, std::string("gone.") + kType), 1u);
}

TEST(MdnsEngine, AnswersLegacyAndUnicastQuestions) {
  Link link;
  auto& a = link.add({10, 0, 0, 1});
  ASSERT_TRUE(a.engine.add_service(announcement("host", {10, 0, 0, 1}), link.now));
  link.run_for(5s);
  a.engine.take_outgoing();

  // A plain DNS client from another port: a unicast answer with its id, its question, short
  // lifetimes and no cache-flush bits.
  dns::Message q;
  q.id = 0xBEEF;
  q.questions.push_back({*dns::Name::from_text(kType), type::PTR, dns::kClassIn, false});
  a.engine.receive(q, SocketAddress::v4({10, 0, 0, 9}, 40000), 2, link.now);
  auto out = a.engine.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].destination);
  EXPECT_EQ(*out[0].destination, SocketAddress::v4({10, 0, 0, 9}, 40000));
  EXPECT_EQ(out[0].message.id, 0xBEEF);
  EXPECT_EQ(out[0].message.questions.size(), 1u);
  ASSERT_EQ(out[0].message.answers.size(), 1u);
  EXPECT_LE(out[0].message.answers[0].ttl, 10u);
  EXPECT_FALSE(out[0].message.additionals.empty()) << "SRV, TXT and A come along";
  for (const auto& r : out[0].message.additionals) EXPECT_FALSE(r.cache_flush);

  // A "QU" question from port 5353: unicast too.
  dns::Message qu;
  qu.questions.push_back({*dns::Name::from_text("host.local."), type::A, dns::kClassIn, true});
  a.engine.receive(qu, SocketAddress::v4({10, 0, 0, 9}, 5353), 2, link.now);
  out = a.engine.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].destination);
  EXPECT_TRUE(out[0].message.answers.at(0).cache_flush);

  // A name of ours with a type we do not have: a negative answer.
  dns::Message aaaa;
  aaaa.questions.push_back(
      {*dns::Name::from_text("host.local."), type::AAAA, dns::kClassIn, false});
  a.engine.receive(aaaa, SocketAddress::v4({10, 0, 0, 9}, 5353), 2, link.now);
  out = a.engine.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].destination);
  EXPECT_EQ(out[0].message.answers.at(0).type, type::NSEC);

  // An asker that already holds the PTR with most of its lifetime gets nothing.
  dns::Message known = q;
  known.id = 0;
  known.answers.push_back({*dns::Name::from_text(kType), type::PTR, dns::kClassIn, false, 4000,
                           *dns::Name::from_text(std::string("host.") + kType)});
  link.now += 2s;
  a.engine.receive(known, SocketAddress::v4({10, 0, 0, 9}, 5353), 2, link.now);
  a.engine.tick(link.now + 200ms);
  EXPECT_TRUE(a.engine.take_outgoing().empty());

  // Nothing for questions on an interface it was not given.
  a.engine.receive(q, SocketAddress::v4({10, 0, 0, 9}, 40000), 3, link.now);
  EXPECT_TRUE(a.engine.take_outgoing().empty());
}

// A device established on two links: 10.0.0.1/24 on interface 2 and 10.0.1.1/24 on 3.
struct TwoLinks {
  Link link;
  Link::Device& a = link.add({10, 0, 0, 1});
  TwoLinks() {
    a.engine.set_interfaces({{2, {10, 0, 0, 1}, 24}, {3, {10, 0, 1, 1}, 24}}, link.now);
    EXPECT_TRUE(a.engine.add_service(announcement("host", {10, 0, 0, 1}), link.now));
    link.run_for(5s);
    a.engine.take_outgoing();
  }
};

dns::Message pointer_query(bool unicast_response) {
  dns::Message q;
  q.id = 7;
  q.questions.push_back({*dns::Name::from_text(kType), type::PTR, dns::kClassIn, unicast_response});
  return q;
}

TEST(MdnsEngine, UnicastAnswersGoOnlyToTheLinkAndAtMostOnceASecondPerDestination) {
  struct Query {
    SocketAddress source;
    std::uint32_t interface;
    bool unicast_response;  // from port 5353; from any other port the query is a legacy one
    Clock::duration after;  // since the previous query
  };
  struct Case {
    const char* what;
    std::vector<Query> queries;
    std::size_t unicast_answers;
    std::size_t multicast_answers;
  };
  const auto legacy = [](std::array<std::uint8_t, 4> ip, std::uint16_t port = 40000) {
    return SocketAddress::v4(ip, port);
  };
  const auto mdns = [](std::array<std::uint8_t, 4> ip) { return SocketAddress::v4(ip, 5353); };
  const Case cases[] = {
      {"a legacy query from the link", {{legacy({10, 0, 0, 9}), 2, false, 0s}}, 1, 0},
      {"a QU query from the link", {{mdns({10, 0, 0, 9}), 2, true, 0s}}, 1, 0},
      {"a legacy query from the other link's subnet, on this one",
       {{legacy({10, 0, 1, 9}), 2, false, 0s}},
       0,
       0},
      {"a QU query from the other link's subnet, on this one",
       {{mdns({10, 0, 1, 9}), 2, true, 0s}},
       0,
       0},
      {"a multicast query from the other link's subnet, on this one",
       {{mdns({10, 0, 1, 9}), 2, false, 0s}},
       0,
       0},
      {"a legacy query from a routed address", {{legacy({192, 168, 5, 5}), 2, false, 0s}}, 0, 0},
      {"a legacy query from the other link, on it", {{legacy({10, 0, 1, 9}), 3, false, 0s}}, 1, 0},
      {"the same legacy query again within a second",
       {{legacy({10, 0, 0, 9}), 2, false, 0s}, {legacy({10, 0, 0, 9}), 2, false, 900ms}},
       1,
       0},
      {"the same legacy query again after a second",
       {{legacy({10, 0, 0, 9}), 2, false, 0s}, {legacy({10, 0, 0, 9}), 2, false, 1s}},
       2,
       0},
      {"the same QU query again within a second",
       {{mdns({10, 0, 0, 9}), 2, true, 0s}, {mdns({10, 0, 0, 9}), 2, true, 500ms}},
       1,
       0},
      {"one query each from two ports of one host",
       {{legacy({10, 0, 0, 9}, 40000), 2, false, 0s}, {legacy({10, 0, 0, 9}, 40001), 2, false, 0s}},
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoLinks t;
    std::size_t unicast = 0, multicast = 0;
    for (const auto& q : c.queries) {
      t.link.now += q.after;
      t.a.engine.receive(pointer_query(q.unicast_response), q.source, q.interface, t.link.now);
      t.a.engine.tick(t.link.now + 200ms);
      for (const auto& out : t.a.engine.take_outgoing()) {
        if (out.destination) {
          EXPECT_EQ(*out.destination, q.source);
          EXPECT_EQ(out.interface, q.interface);
          ++unicast;
        } else {
          ++multicast;
        }
      }
    }
    EXPECT_EQ(unicast, c.unicast_answers);
    EXPECT_EQ(multicast, c.multicast_answers);
  }
}

TEST(MdnsEngine, UnicastAnswersToAllDestinationsTogetherKeepToTheirBudget) {
  TwoLinks t;
  // Ten thousand legacy queries in a second, each from a port of its own, each answer bigger
  // than its query.
  const auto query = pointer_query(false);
  const std::size_t query_bytes = dns::write_message(query)->size();
  const auto flood = [&](std::uint16_t first_port) {
    std::size_t answered = 0, bytes = 0;
    for (int i = 0; i < 10'000; ++i) {
      t.a.engine.receive(
          query, SocketAddress::v4({10, 0, 0, 9}, static_cast<std::uint16_t>(first_port + i)), 2,
          t.link.now + i * 100us);
      for (const auto& out : t.a.engine.take_outgoing()) {
        EXPECT_TRUE(out.destination);
        ++answered;
        bytes += dns::write_message(out.message, kMdnsMaxPacket)->size();
      }
    }
    t.link.now += 1s;
    return std::pair{answered, bytes};
  };
  const auto [answered, bytes] = flood(10'000);
  EXPECT_GT(answered, 0u) << "the first ones are answered";
  EXPECT_GT(bytes, 10 * query_bytes) << "an answer is bigger than its query";
  EXPECT_LE(bytes, 2 * kMdnsUnicastBudget) << "a full budget and what a second refills";
  // The budget comes back with time.
  const auto [later, later_bytes] = flood(30'000);
  EXPECT_GT(later, 0u);
  EXPECT_LE(later_bytes, 2 * kMdnsUnicastBudget);
}

TEST(MdnsEngine, AnotherHostClaimingOurNameDoesNotSilenceUs) {
  TwoDevices t;
  auto& [link, a, b] = t;
  ASSERT_TRUE(a.engine.add_service(announcement("same", {10, 0, 0, 1}), link.now));
  const std::string name = std::string("same.") + kType;
  // From while a still probes, a host of its own claims a's instance and host name with other
  // data, every 500 ms, as a response would.
  dns::Message claim;
  claim.flags = dns::Message::kResponse;
  claim.answers.push_back({*dns::Name::from_text(name), type::SRV, dns::kClassIn, true, 120,
                           dns::SrvData{0, 0, 1, *dns::Name::from_text("rogue.local.")}});
  claim.answers.push_back({*dns::Name::from_text("same.local."), type::A, dns::kClassIn, true, 120,
                           dns::Ipv4{10, 0, 0, 5}});
  const auto claim_for = [&](Clock::duration d) {
    for (const auto end = link.now + d; link.now < end;) {
      for (auto* device : {&a, &b})
        device->engine.receive(claim, SocketAddress::v4({10, 0, 0, 5}, 5353), 2, link.now);
      link.run_for(500ms);
    }
  };
  link.run_for(300ms);
  claim_for(5s);
  EXPECT_LE(link.multicast_packets, 3u + 2u + 5u)
      << "probes, announcements and one answer to the claims a second";

  // A browser that starts now still gets a's own records from a.
  b.engine.add_browse(kType, link.now);
  claim_for(2s);
  const bool found = std::any_of(b.events.begin(), b.events.end(), [&](const Event& e) {
    return e.event.kind == BrowseEvent::Kind::Resolved && e.event.full_name == name &&
           e.event.port == 45000 && e.event.ipv4 == std::vector<Ipv4Address>{{10, 0, 0, 1}};
  });
  EXPECT_TRUE(found);
}

TEST(MdnsEngine, FollowsAtMost512Instances) {
  Engine b(5353, 1);
  auto now = Clock::time_point() + 1000h;
  b.set_interfaces({{2, {10, 0, 0, 2}, 24}}, now);
  b.add_browse(kType, now);
  const auto type_name = *dns::Name::from_text(kType);
  // From many addresses, each within its share.
  for (int batch = 0; batch < 24; ++batch) {
    dns::Message m;
    m.flags = dns::Message::kResponse;
    for (int i = 0; i < 25; ++i) {
      dns::Name instance = type_name;
      instance.labels.insert(instance.labels.begin(), "i" + std::to_string(batch * 25 + i));
      m.answers.push_back({type_name, type::PTR, dns::kClassIn, false, 4500, instance});
    }
    b.receive(m, SocketAddress::v4({10, 0, 0, static_cast<std::uint8_t>(10 + batch)}, 5353), 2,
              now);
  }
  EXPECT_EQ(b.followed_instances(), kMdnsMaxInstances);
  EXPECT_LE(b.cached_records(), kMdnsMaxCachedRecords);
  // Responses from another port are no multicast DNS and change nothing.
  Engine c(5353, 2);
  c.set_interfaces({{2, {10, 0, 0, 3}, 24}}, now);
  c.add_browse(kType, now);
  dns::Message m;
  m.flags = dns::Message::kResponse;
  m.answers.push_back({type_name, type::PTR, dns::kClassIn, false, 4500,
                       *dns::Name::from_text(std::string("x.") + kType)});
  c.receive(m, SocketAddress::v4({10, 0, 0, 1}, 40000), 2, now);
  EXPECT_EQ(c.followed_instances(), 0u);
}

// A response holding one bare pointer for each of `count` instances of our type, numbered from
// `first`, each with a label as long as a real one.
dns::Message bare_pointers(int first, int count, std::uint32_t ttl) {
  const auto type_name = *dns::Name::from_text(kType);
  dns::Message m;
  m.flags = dns::Message::kResponse;
  for (int i = first; i < first + count; ++i) {
    dns::Name instance = type_name;
    const std::string number = std::to_string(i);
    instance.labels.insert(instance.labels.begin(), std::string(32 - number.size(), 'f') + number);
    m.answers.push_back({type_name, type::PTR, dns::kClassIn, false, ttl, instance});
  }
  return m;
}

// Delivers the records of `m` in packets of one address each, 10.0.1.1 and on, each address
// within its share of the instances.
void receive_spread(Engine& e, const dns::Message& m, TimePoint now) {
  for (std::size_t first = 0, n = 0; first < m.answers.size();
       first += kMdnsMaxInstancesPerSource, ++n) {
    dns::Message part;
    part.flags = m.flags;
    part.answers.assign(
        m.answers.begin() + static_cast<std::ptrdiff_t>(first),
        m.answers.begin() + static_cast<std::ptrdiff_t>(
                                std::min(first + kMdnsMaxInstancesPerSource, m.answers.size())));
    e.receive(part, SocketAddress::v4({10, 0, 1, static_cast<std::uint8_t>(1 + n)}, 5353), 2, now);
  }
}

TEST(MdnsEngine, QuestionsForManyInstancesAreSplitOverPacketsThatFit) {
  Engine b(5353, 4);
  auto now = Clock::time_point() + 1000h;
  b.set_interfaces({{2, {10, 0, 0, 2}, 24}}, now);
  b.add_browse(kType, now);
  receive_spread(b, bare_pointers(0, 250, 4500), now);
  b.tick(now);
  std::set<std::pair<std::string, std::uint16_t>> asked;
  for (const auto& out : b.take_outgoing()) {
    EXPECT_TRUE(dns::write_message(out.message, kMdnsMaxPacket))
        << out.message.questions.size() << " questions";
    for (const auto& q : out.message.questions) asked.insert({q.name.to_text(), q.type});
  }
  for (const auto& r : bare_pointers(0, 250, 4500).answers) {
    const auto instance = std::get<dns::Name>(r.data).to_text();
    EXPECT_TRUE(asked.contains({instance, type::SRV})) << instance;
    EXPECT_TRUE(asked.contains({instance, type::TXT})) << instance;
  }
}

TEST(MdnsEngine, AFloodOfInstancesDoesNotHideADeviceThatComesLater) {
  const auto announcements = [](int count, std::uint32_t ttl) {
    // Whole announcements: pointer, SRV, TXT and address of each instance.
    std::vector<dns::Message> out;
    for (int first = 0; first < count; first += 100) {
      auto m = bare_pointers(first, 100, ttl);
      for (const auto& ptr : bare_pointers(first, 100, ttl).answers) {
        const auto& instance = std::get<dns::Name>(ptr.data);
        const auto host = *dns::Name::from_text(instance.labels[0] + ".local.");
        m.answers.push_back(
            {instance, type::SRV, dns::kClassIn, true, ttl, dns::SrvData{0, 0, 4000, host}});
        m.answers.push_back(
            {instance, type::TXT, dns::kClassIn, true, ttl, dns::TxtStrings{"a=b"}});
        m.answers.push_back({host, type::A, dns::kClassIn, true, ttl, dns::Ipv4{10, 0, 0, 9}});
      }
      out.push_back(std::move(m));
    }
    return out;
  };
  const auto pointers = [](int count, int per_packet, std::uint32_t ttl) {
    std::vector<dns::Message> out;
    for (int first = 0; first < count; first += per_packet)
      out.push_back(bare_pointers(first, per_packet, ttl));
    return out;
  };
  struct Case {
    const char* flood;
    std::vector<dns::Message> packets;
    Clock::duration then_quiet;  // before the device comes
  };
  const Case cases[] = {
      {"570 bare pointers in three packets that never expire", pointers(570, 190, 0xFFFFFFFF), 0s},
      {"2,000 bare pointers with the usual lifetime", pointers(2'000, 500, 4500), 0s},
      // 512 of them are resolved and keep their place while their sender answers; without it,
      // their SRV lifetime runs out as if it had been the usual one.
      {"600 whole announcements that never expire, then their sender leaves",
       announcements(600, 0xFFFFFFFF), 125s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood);
    TwoDevices t;
    auto& [link, a, b] = t;
    b.engine.add_browse(kType, link.now);
    for (const auto& m : c.packets)
      b.engine.receive(m, SocketAddress::v4({10, 0, 0, 9}, 5353), 2, link.now);
    link.run_for(c.then_quiet, 1s);

    ASSERT_TRUE(a.engine.add_service(announcement("late", {10, 0, 0, 1}), link.now));
    link.run_for(2s);
    EXPECT_EQ(count(b.events, BrowseEvent::Kind::Resolved, std::string("late.") + kType), 1u);
    // What nobody resolves is gone soon.
    link.run_for(15s);
    EXPECT_EQ(b.engine.followed_instances(), 1u);
  }
}

// Whole announcements of `count` fake devices with the account tag `tag`, `per_packet` in each
// packet, numbered from `from`.
std::vector<dns::Message> fake_devices(int count, int per_packet, const std::string& tag,
                                       int from = 0) {
  std::vector<dns::Message> out;
  for (int first = from; first < from + count; first += per_packet) {
    const int n = std::min(per_packet, from + count - first);
    auto m = bare_pointers(first, n, 4500);
    for (const auto& ptr : bare_pointers(first, n, 4500).answers) {
      const auto& instance = std::get<dns::Name>(ptr.data);
      const auto host = *dns::Name::from_text(instance.labels[0] + ".local.");
      m.answers.push_back(
          {instance, type::SRV, dns::kClassIn, true, 120, dns::SrvData{0, 0, 4000, host}});
      m.answers.push_back(
          {instance, type::TXT, dns::kClassIn, true, 4500, dns::TxtStrings{"account=" + tag}});
      m.answers.push_back({host, type::A, dns::kClassIn, true, 120, dns::Ipv4{10, 0, 0, 9}});
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(MdnsEngine, AFullTableMakesRoomForTheAccountsTheUserKnows) {
  const std::string known(64, 'a'), fake(64, 'b');  // the device that comes later has tag "a..."
  struct Case {
    const char* what;
    int per_address;        // fakes sent from each address
    std::string preferred;  // the TXT entry the user's accounts make preferred
    bool listed;
  };
  const Case cases[] = {
      {"a known account's device, the fakes from many addresses", 16, "account=" + known, true},
      {"the same, the known tag in other letter case", 16, "ACCOUNT=" + std::string(64, 'A'), true},
      {"an unknown account's device, the fakes from many addresses", 16,
       "account=" + std::string(64, 'c'), false},
      {"an unknown account's device, the fakes from one address", 570, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDevices t;
    auto& [link, a, b] = t;
    b.engine.add_browse(kType, link.now);
    b.engine.prefer({c.preferred});
    const auto packets = fake_devices(570, c.per_address, fake);
    for (std::size_t n = 0; n < packets.size(); ++n)
      b.engine.receive(packets[n],
                       SocketAddress::v4({10, 0, 2, static_cast<std::uint8_t>(1 + n)}, 5353), 2,
                       link.now);
    link.run_for(1s);
    const std::size_t held =
        std::min<std::size_t>(kMdnsMaxInstances, packets.size() * kMdnsMaxInstancesPerSource);
    EXPECT_EQ(b.engine.followed_instances(), std::min<std::size_t>(held, 570));

    // The device comes; what the browse reports goes into a table as big as the browser's.
    ASSERT_TRUE(a.engine.add_service(announcement("late", {10, 0, 0, 1}), link.now));
    link.run_for(3s);
    DiscoveryRecords table(kDiscoveryRecordsRole);
    for (const auto& e : b.events) apply_browse_event(table, e.event);
    const auto name = std::string("late.") + kType;
    EXPECT_EQ(count(b.events, BrowseEvent::Kind::Resolved, name), c.listed ? 1u : 0u);
    EXPECT_EQ(table.with([&](const DiscoveryTable& t) { return t.contains(name); }), c.listed);
    EXPECT_LE(b.engine.followed_instances(), kMdnsMaxInstances);
    EXPECT_LE(table.with([](const DiscoveryTable& t) { return t.size(); }), kMaxDiscoveryRecords);
  }
}

TEST(MdnsEngine, CacheFlushKeepsWhatOtherLinksSaid) {
  // A device on two links announces one address on each; a browser on both links keeps both,
  // and a changed address on one link replaces only that link's.
  Engine b(5353, 3);
  auto now = Clock::time_point() + 1000h;
  b.set_interfaces({{2, {10, 0, 0, 2}, 24}, {3, {10, 0, 1, 2}, 24}}, now);
  b.add_browse(kType, now);
  const auto type_name = *dns::Name::from_text(kType);
  const auto instance = *dns::Name::from_text(std::string("two.") + kType);
  const auto host = *dns::Name::from_text("two.local.");
  const auto announce = [&](std::uint32_t interface, dns::Ipv4 ip) {
    dns::Message m;
    m.flags = dns::Message::kResponse;
    m.answers.push_back({type_name, type::PTR, dns::kClassIn, false, 4500, instance});
    m.answers.push_back(
        {instance, type::SRV, dns::kClassIn, true, 120, dns::SrvData{0, 0, 4000, host}});
    m.answers.push_back({instance, type::TXT, dns::kClassIn, true, 4500, dns::TxtStrings{"a=b"}});
    m.answers.push_back({host, type::A, dns::kClassIn, true, 120, ip});
    b.receive(m, SocketAddress::v4(ip, 5353), interface, now);
  };
  const auto addresses = [&] {
    b.tick(now);
    std::vector<Ipv4Address> last;
    for (const auto& e : b.take_events()) last = e.event.ipv4;
    return last;
  };
  announce(2, {10, 0, 0, 1});
  EXPECT_EQ(addresses(), (std::vector<Ipv4Address>{{10, 0, 0, 1}}));
  now += 2s;
  announce(3, {10, 0, 1, 1});
  EXPECT_EQ(addresses(), (std::vector<Ipv4Address>{{10, 0, 0, 1}, {10, 0, 1, 1}}));
  now += 2s;
  announce(3, {10, 0, 1, 9});
  now += 2s;
  EXPECT_EQ(addresses(), (std::vector<Ipv4Address>{{10, 0, 0, 1}, {10, 0, 1, 9}}));
}

// What the browse last reported of each instance, as the discovery table keeps it.
DiscoveryTable reported(const std::vector<Event>& events) {
  DiscoveryRecords table(kDiscoveryRecordsRole);
  for (const auto& e : events) apply_browse_event(table, e.event);
  return table.with([](const DiscoveryTable& t) { return t; });
}

// Two devices; b browses and prefers `entry`.
struct PreferringBrowser : TwoDevices {
  explicit PreferringBrowser(const std::string& entry) {
    b.engine.add_browse(kType, link.now);
    b.engine.prefer({entry});
  }
};

TEST(MdnsEngine, CopiesOfAKnownAccountsTagTakeAFewPlacesAndLetItsNextDeviceIn) {
  // The device that comes has the tag "a...", which the user knows; every fake copies it.
  const std::string tag(64, 'a'), entry = "account=" + tag;
  const auto late = std::string("late.") + kType;
  struct Case {
    const char* what;
    int per_address;  // fakes sent from each address, 10.0.2.1 and on
    bool txt_later;   // each fake's pointer comes alone, its SRV, TXT and address later
    bool proven;      // the device proves itself before a second flood of new fakes
  };
  const Case cases[] = {
      {"640 fakes from 20 addresses, the device never proves itself", 32, false, false},
      {"640 fakes from 20 addresses, the device proves itself", 32, false, true},
      {"640 fakes from one address", 640, false, true},
      {"640 fakes from 20 addresses, each TXT after its pointer", 32, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreferringBrowser t(entry);
    auto& [link, a, b] = t;
    const auto flood = [&](int from) {
      const auto packets = fake_devices(640, c.per_address, tag, from);
      // The pointers alone first, when the rest comes later.
      for (const bool whole : {false, true}) {
        if (!whole && !c.txt_later) continue;
        for (std::size_t n = 0; n < packets.size(); ++n) {
          dns::Message m = packets[n];
          if (c.txt_later && !whole)
            std::erase_if(m.answers, [](const dns::Record& r) { return r.type != type::PTR; });
          b.engine.receive(m, SocketAddress::v4({10, 0, 2, static_cast<std::uint8_t>(1 + n)}, 5353),
                           2, link.now);
        }
        link.run_for(1s);
      }
    };
    const auto claims = [&] {
      std::size_t n = 0;
      for (const auto& [name, record] : reported(b.events)) n += record.account_tag == tag;
      return n;
    };
    flood(0);
    EXPECT_LE(claims(), kMdnsMaxInstancesPerPreferred);

    ASSERT_TRUE(a.engine.add_service(announcement("late", {10, 0, 0, 1}), link.now));
    link.run_for(3s);
    EXPECT_TRUE(reported(b.events).contains(late));
    EXPECT_LE(claims(), kMdnsMaxInstancesPerPreferred);

    if (c.proven) b.engine.proven(late, entry, SocketAddress::v4({10, 0, 0, 1}, 45000));
    // After that flood it is listed: proven, it kept its place; else, pushed out, it was asked
    // for again at once and came back in the place of a fake.
    flood(1000);
    EXPECT_TRUE(reported(b.events).contains(late));
    EXPECT_LE(claims(), kMdnsMaxInstancesPerPreferred);
  }
}

TEST(MdnsEngine, AHostKeepsItsNewestAddressesAndTheOneItsDeviceProvedItselfAt) {
  const std::string entry = "account=" + std::string(64, 'a');
  const auto dev = std::string("dev.") + kType;
  const auto type_name = *dns::Name::from_text(kType);
  // Address records of `host` 10.0.5.x from x = `first` on, `count` of them.
  const auto addresses = [](const dns::Name& host, int first, int count, bool flush) {
    std::vector<dns::Record> out;
    for (int i = first; i < first + count; ++i)
      out.push_back({host, type::A, dns::kClassIn, flush, 120,
                     dns::Ipv4{10, 0, 5, static_cast<std::uint8_t>(i)}});
    return out;
  };
  struct Case {
    const char* what;
    bool own_host;  // the records go under the device's own host name, else under a fake's
    std::array<std::uint8_t, 4> from;
    bool flush;
    bool proven;  // the device proved itself at its address first
  };
  const Case cases[] = {
      {"a fake instance with 60 addresses", false, {10, 0, 3, 1}, false, false},
      {"48 more addresses under the device's host name, again and again",
       true,
       {10, 0, 3, 1},
       false,
       false},
      {"the same from the device's own address, as the only ones on the link",
       true,
       {10, 0, 0, 1},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreferringBrowser t(entry);
    auto& [link, a, b] = t;
    ASSERT_TRUE(a.engine.add_service(announcement("dev", {10, 0, 0, 1}), link.now));
    link.run_for(3s);
    ASSERT_TRUE(reported(b.events).contains(dev));
    if (c.proven) b.engine.proven(dev, entry, SocketAddress::v4({10, 0, 0, 1}, 45000));

    dns::Message m;
    m.flags = dns::Message::kResponse;
    const auto fake = *dns::Name::from_text(std::string("fake.") + kType);
    const auto host = *dns::Name::from_text(c.own_host ? "dev.local." : "fake.local.");
    if (!c.own_host) {
      m.answers.push_back({type_name, type::PTR, dns::kClassIn, false, 4500, fake});
      m.answers.push_back(
          {fake, type::SRV, dns::kClassIn, true, 120, dns::SrvData{0, 0, 45000, host}});
      m.answers.push_back({fake, type::TXT, dns::kClassIn, true, 4500, dns::TxtStrings{entry}});
    }
    for (int round = 0; round < 10; ++round) {
      dns::Message sent = m;
      const auto more = addresses(host, 1 + round % 2 * 60, c.own_host ? 48 : 60, c.flush);
      sent.answers.insert(sent.answers.end(), more.begin(), more.end());
      b.engine.receive(sent, SocketAddress::v4(c.from, 5353), 2, link.now);
      link.run_for(500ms);
    }
    const auto table = reported(b.events);
    for (const auto& [name, record] : table) {
      SCOPED_TRACE(name);
      EXPECT_LE(record.addresses.size(), kMdnsMaxHostAddresses);
    }
    ASSERT_TRUE(table.contains(dev));
    const auto& held = table.at(dev).addresses;
    EXPECT_TRUE(std::ranges::count(held, SocketAddress::v4({10, 0, 0, 1}, 45000)) == 1);
  }
}

}  // namespace
}  // namespace pelnix::lan::mdns
