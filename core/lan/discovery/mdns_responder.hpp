#pragma once

// Our multicast DNS responder and browser (DNS-SD over multicast DNS). It runs on an operating
// system thread of its own, driven by requests (confine, browse, register, unregister, shut
// down) and reporting what it finds on an event channel that a task of the run time reads.
// It shares UDP port 5353 with any other responder on the machine (SO_REUSEADDR), listens and
// sends only on the interfaces it is confined to, and reads nothing from a source that the
// owner's check refuses.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {

using Ipv4Address = std::array<std::uint8_t, 4>;

// Where the responder talks. The defaults are those of multicast DNS; tests move the port and
// the group so that they never meet the machine's own responder.
struct MdnsOptions {
  std::uint16_t port = 5353;
  Ipv4Address group{224, 0, 0, 251};
  Ipv4Address bind_address{0, 0, 0, 0};
  // Packets from a source it refuses are dropped before they are parsed.
  std::function<bool(const SocketAddress&)> source_allowed;
  // The time from a browse's first query to its second; it doubles after each, up to an hour.
  // Tests set the hour to be where a device is after a long time up.
  std::chrono::milliseconds second_query_after{1000};
};

// One interface the responder may use: the index the system gives it, one of its IPv4
// addresses and that address's prefix length, which tells the subnet directly connected there.
// An interface with several addresses is listed once for each; all of them are announced there.
struct MdnsInterface {
  std::uint32_t index = 0;
  Ipv4Address address{};
  std::uint8_t prefix_length = 32;
  friend bool operator==(const MdnsInterface&, const MdnsInterface&) = default;
};

// The lifetimes of an announcement: of the records about its host (SRV and addresses) and of
// the others (PTR and TXT). The browser holds no record longer, whatever lifetime it came with.
inline constexpr std::uint32_t kMdnsHostTtl = 120;
inline constexpr std::uint32_t kMdnsServiceTtl = 4500;

// A service instance to announce.
struct ServiceAnnouncement {
  std::string service_type;  // "_x._udp.local."
  std::string label;         // the instance label
  std::string host_name;     // "host.local."
  std::vector<Ipv4Address> addresses;
  std::uint16_t port = 0;
  std::vector<std::string> txt;               // "key=value" entries
  std::uint32_t host_ttl = kMdnsHostTtl;      // SRV and address records
  std::uint32_t other_ttl = kMdnsServiceTtl;  // PTR and TXT records

  std::string full_name() const { return label + "." + service_type; }
};

// What the browse reports about one instance of the browsed type.
struct BrowseEvent {
  enum class Kind : std::uint8_t { Resolved, Removed };
  Kind kind = Kind::Resolved;
  std::string full_name;  // as announced: label, ".", service type
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<Ipv4Address> ipv4;
  std::vector<std::array<std::uint8_t, 16>> ipv6;
};
using BrowseEvents = runtime::Receiver<BrowseEvent>;

// Limits that hold whatever the network sends.
// Instances the browser follows; one that is not resolved makes room for a newer one, and when
// the table is full a preferred one (see `prefer`) takes the place of the oldest that is not.
inline constexpr std::size_t kMdnsMaxInstances = 512;
// Instances one source address may bring into that table.
inline constexpr std::size_t kMdnsMaxInstancesPerSource = 32;
// Instances that may claim one preferred entry (one known account's tag, which anyone can copy
// from an announcement): the one proven last (see `proven`) and the newest others, no more than
// two of them from one source address.
inline constexpr std::size_t kMdnsMaxInstancesPerPreferred = 4;
inline constexpr std::size_t kMdnsMaxInstancesPerPreferredSource = 2;
// Instances from one source address that claim preferred entries, all entries together; when
// such claims fill the table, an entry that has none yet takes the place of the oldest that is
// not proven of the source that holds the most.
inline constexpr std::size_t kMdnsMaxClaimsPerSource = 8;
// A claim of a preferred entry that a newer one pushed out may be the account's device, which
// would come back only at the browse's next query, an hour away on a device long up: the browse
// asks again at once, at most this often, and only the instances it does not hold answer.
inline constexpr std::chrono::milliseconds kMdnsClaimQueryInterval{1000};
// Address records (A and AAAA together) kept for one host name, and from one source address
// among them; the newest stay.
inline constexpr std::size_t kMdnsMaxHostAddresses = 8;
inline constexpr std::size_t kMdnsMaxHostAddressesPerSource = 4;
inline constexpr std::size_t kMdnsMaxCachedRecords = 2048;
inline constexpr std::size_t kMdnsMaxRegistrations = 8;
inline constexpr std::size_t kMdnsMaxPacket = 9000;
// Bytes a second that unicast answers may take, to all destinations together; each record goes
// to one destination at most once a second besides.
inline constexpr std::size_t kMdnsUnicastBudget = std::size_t{16} * 1024;

class MdnsResponder {
 public:
  // Opens the socket and starts the thread; the socket's failure is the error.
  static Result<std::shared_ptr<MdnsResponder>> start(MdnsOptions options = {});
  ~MdnsResponder();  // stops
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Every request fails with "The mDNS responder has stopped." once it was shut down.
  // Replaces the set of interfaces; joins the group on each new one, once per interface.
  Result<void> confine(std::vector<MdnsInterface> interfaces);
  // Starts browsing one service type; the events end when the responder stops.
  Result<BrowseEvents> browse(std::string service_type);
  // Replaces the set of TXT entries (compared without regard to ASCII case) that make an
  // instance preferred: while the browse's table is full, such an instance is still followed.
  Result<void> prefer(std::vector<std::string> txt_entries);
  // The device of instance `full_name` proved, with its certificate, that it speaks for the
  // preferred entry `txt_entry` and answered at `address`: of the instances that claim that
  // entry it keeps its place before the others, and that address of its host stays known.
  Result<void> proven(std::string full_name, std::string txt_entry, SocketAddress address);
  // Probes, then announces and defends the instance; fails at once on a name that does not fit.
  Result<void> register_service(ServiceAnnouncement announcement);
  // Sends the goodbyes of the instance and then tells the returned channel (one value: whether
  // the instance was registered).
  Result<runtime::Receiver<bool>> unregister(std::string full_name);
  // Withdraws every instance, ends every browse and stops the thread; answers nothing.
  void shutdown();
  // Shuts down and waits for the thread to end: no browse event reaches the run time after
  // this, whose workers the thread posts to. Once the run time stops, its contexts destroy what
  // is posted to them at once, on the posting thread, and later free themselves.
  void stop();

  std::uint16_t local_port() const;

  struct State;

 private:
  explicit MdnsResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelnix::lan
