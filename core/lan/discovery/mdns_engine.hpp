#pragma once

// The protocol side of the mDNS responder, without sockets or threads: what to send for the
// instances it announces and the types it browses, given the packets that arrive and the time.
// The responder's thread feeds it; tests drive it with a clock of their own.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/lan/discovery/dns_message.hpp"
#include "core/lan/discovery/mdns_responder.hpp"

namespace pelnix::lan::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

struct Outgoing {
  dns::Message message;
  std::uint32_t interface = 0;               // the interface index to send on
  std::optional<SocketAddress> destination;  // none: the multicast group
};

struct Event {
  std::string service_type;  // the browse it belongs to
  BrowseEvent event;
};

class Engine {
 public:
  // `port` tells legacy unicast queries (from any other port) apart; `seed` drives the random
  // delays.
  explicit Engine(std::uint16_t port, std::uint32_t seed = std::random_device{}());

  // Replaces the interfaces, one entry for each address of each; instances are probed and
  // announced again on new ones.
  void set_interfaces(std::vector<MdnsInterface> interfaces, TimePoint now);
  Result<void> add_service(const ServiceAnnouncement& announcement, TimePoint now);
  // Queues the goodbyes; false when the instance was not registered.
  bool remove_service(const std::string& full_name);
  void remove_all_services();
  void add_browse(const std::string& service_type, TimePoint now);
  // See `MdnsOptions::second_query_after`; for browses added from now on.
  void set_second_query_after(milliseconds after) { second_query_after_ = after; }
  // Instances whose TXT holds one of these entries (ASCII case ignored) are preferred.
  void prefer(const std::vector<std::string>& txt_entries);
  // See `MdnsResponder::proven`; only the last proof of each preferred entry counts.
  void proven(const std::string& full_name, const std::string& txt_entry,
              const SocketAddress& address);

  // One packet that arrived on `interface` from `source`; others' interfaces are the caller's
  // to drop.
  void receive(const dns::Message& message, const SocketAddress& source, std::uint32_t interface,
               TimePoint now);
  // Timed work: probes, announcements, queries, refreshes and expiry.
  void tick(TimePoint now);
  TimePoint next_wakeup() const;

  std::vector<Outgoing> take_outgoing();
  std::vector<Event> take_events();

  std::size_t cached_records() const { return cache_.size(); }
  std::size_t followed_instances() const;

 private:
  enum class Phase : std::uint8_t { Probing, Announcing, Established };
  struct Service {
    ServiceAnnouncement announcement;
    dns::Name instance, host, type;
    Phase phase = Phase::Probing;
    int step = 0;  // probes or announcements sent in this phase
    TimePoint next{};
    TimePoint defended{};  // when a claim by another host was last answered
  };
  struct Cached {
    dns::Record record;
    std::uint32_t interface = 0;
    TimePoint received{};
    TimePoint expires{};
    int refreshes = 0;       // refresh queries sent at 80, 85, 90 and 95 percent of the lifetime
    std::string target;      // of a pointer: its instance's key in the cache
    SocketAddress source{};  // the address it came from (port 0)
    TimePoint since{};       // of a pointer: since when the instance is followed
  };
  struct Proof {
    std::string instance;   // key in the cache
    SocketAddress address;  // port 0
  };
  struct Browse {
    dns::Name type;
    std::string type_text;
    TimePoint next_query{};
    milliseconds interval{1000};
  };

  // The records as sent on interface `on`; 0 for all of them wherever they are.
  std::vector<dns::Record> service_records(const Service& s, std::uint32_t on, bool goodbye) const;
  // Takes the service's own records out of the answers still waiting for their delay.
  void drop_delayed_records(const Service& s);
  void send_probe(Service& s);
  void send_announcement(const Service& s, bool goodbye);
  void announce_on(const Service& s, std::uint32_t interface, bool goodbye);
  void answer_query(const dns::Message& query, const SocketAddress& source, std::uint32_t interface,
                    TimePoint now);
  // Whether `source` is on a subnet directly connected at the interface.
  bool on_link(const SocketAddress& source, std::uint32_t interface) const;
  // Keeps of a unicast answer what its destination has not had in the last second; false when
  // nothing is left or the budget of all unicast answers has no room for it, and then nothing
  // is counted as sent.
  bool admit_unicast(Outgoing& o, TimePoint now);
  void defend_names(const dns::Message& message, std::uint32_t interface, TimePoint now);
  void cache_response(const dns::Message& message, const SocketAddress& source,
                      std::uint32_t interface, TimePoint now);
  bool wanted(const dns::Record& record) const;
  // `preferred`: of a pointer, the preferred entry its instance's TXT in the same packet holds.
  void insert_cached(const dns::Record& record, std::uint32_t interface,
                     const SocketAddress& source, const std::string& preferred, TimePoint now);
  // The first entry of the TXT that is preferred, in lower case; empty when none is.
  std::string preferred_entry(const dns::TxtStrings& txt) const;
  // By the instance's key in the cache: the preferred entry of its cached TXT.
  std::string preferred_instance(const std::string& instance) const;
  // By the instance's key: the last proof of its preferred entry was its own.
  bool proven_instance(const std::string& instance) const;
  // A host's address record that the last proof of an entry named.
  bool proven_address(const std::string& host, const Cached& record) const;
  // A cached record (under its key `name`) of an instance, or of the host of an instance,
  // whose last proof of its preferred entry was its own.
  bool proven_record(const std::string& name, const Cached& c) const;
  // Asks the link for a record that a goodbye withdrew, at most every 400 ms.
  void check_goodbye(const dns::Record& r, TimePoint now);
  // By preferred entry, the pointers of the instances that claim it, the oldest first.
  std::map<std::string, std::vector<const Cached*>> claims() const;
  // Before an instance that claims `entry` comes from `source`: at the bounds of that entry,
  // forgets the oldest claim that is not proven; false when none can go.
  bool make_room_for_claim(const std::string& entry, const SocketAddress& source);
  // Before an instance that claims a preferred entry comes from `source`: at the source's
  // bound over all entries, forgets its oldest claim that is not proven; false when none can go.
  bool make_room_for_source_claim(const SocketAddress& source);
  // Forgets the oldest claim that is not proven of the source that holds the most such claims;
  // false when there is none.
  bool forget_claim_of_busiest_source();
  // Forgets, of every preferred entry, the claims past its bounds, the oldest first: a TXT may
  // come after its pointer, or change.
  void keep_claim_bounds();
  // Before a new address record of `host` from `source`: at the host's bounds, forgets the
  // oldest address of the source that holds the most there; false when none can go.
  bool make_room_for_address(const std::string& host, const SocketAddress& source);
  void send_queries(TimePoint now);
  void resolve_all(TimePoint now);
  // One query on every interface, over as many packets as it takes.
  void queue_query(const std::vector<dns::Question>& questions,
                   const std::vector<dns::Record>& known);
  void queue_split(Outgoing o);
  void ask(const dns::Name& name, std::uint16_t type, TimePoint now,
           std::vector<dns::Question>& out);
  // By the name's key in the cache.
  const Cached* find_cached(const std::string& name, std::uint16_t type) const;
  // By the instance's key in the cache: its SRV and TXT are known.
  bool resolved(const std::string& instance) const;
  // Drops the instance's pointer and what is cached under its name; false when it had no
  // pointer.
  bool forget_instance(const std::string& instance);
  void forget_oldest_unresolved();
  // Of the instances that are not preferred, drops the one followed longest; false when every
  // instance is preferred.
  bool forget_oldest_unpreferred();
  // The followed instances whose pointer came from `source`.
  std::size_t instances_from(const SocketAddress& source) const;
  bool dirty_ = false;
  TimePoint next_resolve_{};
  bool has_interface(std::uint32_t index) const;
  // The interfaces' indexes, each once: an interface may carry several of the addresses.
  std::vector<std::uint32_t> links() const;
  milliseconds jitter(int low_ms, int high_ms);

  std::uint16_t port_;
  std::mt19937 random_;
  milliseconds second_query_after_{1000};
  std::vector<MdnsInterface> interfaces_;
  std::map<std::string, Service> services_;  // by lower-case full name
  std::vector<Browse> browses_;
  std::set<std::string> preferred_;              // TXT entries, in lower case
  std::map<std::string, Proof> proven_;          // by preferred TXT entry
  std::multimap<std::string, Cached> cache_;     // by lower-case owner name
  std::map<std::string, BrowseEvent> reported_;  // by lower-case full name
  // Instances known by their pointer alone, by key, and since when.
  std::map<std::string, TimePoint> unresolved_since_;
  // Questions for missing SRV, TXT and address records: name and type, and when they may be
  // asked again.
  std::map<std::pair<std::string, std::uint16_t>, TimePoint> asked_;
  // When a record that a goodbye withdrew may be asked for again.
  std::map<std::pair<std::string, std::uint16_t>, TimePoint> goodbye_checked_;
  // When a record was last multicast on an interface, so that it is sent at most once a second.
  std::map<std::tuple<std::string, std::uint16_t, std::uint32_t>, TimePoint> last_multicast_;
  // When a record was last sent to one destination by unicast.
  std::map<std::tuple<std::string, std::uint16_t, SocketAddress>, TimePoint> last_unicast_;
  // Bytes that unicast answers may still take, refilled at kMdnsUnicastBudget a second.
  double unicast_budget_ = kMdnsUnicastBudget;
  TimePoint budget_at_{};
  std::vector<std::pair<TimePoint, Outgoing>> delayed_;
  std::vector<Outgoing> outgoing_;
  std::vector<Event> events_;
};

}  // namespace pelnix::lan::mdns
