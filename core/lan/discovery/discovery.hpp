#pragma once

// How a device announces itself and recognises the accounts it looks for: the instance id and
// label, the account tag, the announcement record, the table of what the browse found and the
// instances each account's tag had, listed or not.

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan/discovery/mdns_responder.hpp"
#include "core/lan/identity/device_identity.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/guarded.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

inline constexpr const char* kServiceType = "_pelnix-private._udp.local.";
inline constexpr const char* kDiscoveryRecordsRole = "LAN discovery records";
inline constexpr std::size_t kMaxDiscoveryRecords = 512;
inline constexpr std::uint32_t kHostRecordTtl = kMdnsHostTtl;
inline constexpr std::uint32_t kServiceRecordTtl = kMdnsServiceTtl;

struct DiscoveryRecord {
  std::string account_tag;               // as announced: 64 hexadecimal digits in either case
  std::vector<SocketAddress> addresses;  // IPv4 only, each with the instance's port
  friend bool operator==(const DiscoveryRecord&, const DiscoveryRecord&) = default;
};
// Keyed by the full instance name exactly as the browse reports it.
using DiscoveryTable = std::map<std::string, DiscoveryRecord>;
using DiscoveryRecords = runtime::Guarded<DiscoveryTable>;

// Anyone can copy a known account's tag, and the browse keeps only a few of the instances that
// claim one, so newer copies push a device that has not proved itself out of the listing until it
// is asked for again. Dials therefore also try the instances an account had, the one known
// longest first: what was listed with a tag, and for a while after it left the listing.
struct SeenInstance {
  std::string account_tag;  // as announced
  std::vector<SocketAddress> addresses;
  std::chrono::steady_clock::time_point first_seen{};  // first listed with this tag
  std::chrono::steady_clock::time_point left{};        // when it left the listing
  bool listed = false;
};
// Keyed by the full instance name, as the table of what the browse found is.
using SeenTable = std::map<std::string, SeenInstance>;
using SeenInstances = runtime::Guarded<SeenTable>;
inline constexpr const char* kSeenInstancesRole = "LAN instances seen";
// Of the instances no longer listed, at most a few of each tag and a bounded number in all: at
// either bound the newest known of the tag that holds the most goes, so copies made later never
// push out a device that was there before them. One goes once it has been away as long as its
// pointer would have lived.
inline constexpr std::size_t kMaxUnlistedPerTag = 8;
inline constexpr std::size_t kMaxUnlisted = 512;
inline constexpr std::chrono::seconds kUnlistedLifetime{kServiceRecordTtl};

// The first 16 bytes of a key digest.
Uuid discovery_instance(std::span<const std::uint8_t> key_digest);
// The instance id a full name carries, when it ends with "." and `service_type` and the rest
// reads as a UUID in any of its text forms.
std::optional<Uuid> instance_id_from_name(std::string_view name, std::string_view service_type);
// 64 lower-case hexadecimal digits of SHA-256(prefix || account bytes).
std::string discovery_account_tag(std::string_view prefix, const Uuid& account);
// "_pelnix-private._udp." + domain + ".", in ASCII lower case.
std::string site_service_name(std::string_view domain);
// Exactly 64 ASCII hexadecimal digits, either case.
bool is_account_tag(std::string_view bytes);

// The announcement of this device's instance; fails on a TXT entry whose key is not ASCII,
// holds "=" or whose whole entry is over 255 bytes.
Result<ServiceAnnouncement> register_lan_service(std::string label, std::string host_name,
                                                 std::vector<Ipv4Address> addresses,
                                                 std::uint16_t port, std::vector<std::string> txt);

// Confines the responder to the interfaces of the announced addresses, starts the browse and
// registers the announcement.
Result<BrowseEvents> browse_lan_service(MdnsResponder& responder,
                                        const std::vector<MdnsInterface>& interfaces,
                                        const ServiceAnnouncement& announcement);

// Applies one browse event to the table.
void apply_browse_event(DiscoveryRecords& records, const BrowseEvent& event);
// And to what was seen, the event arriving at `now`. Takes one lock after the other, never both.
void apply_browse_event(DiscoveryRecords& records, SeenInstances& seen, const BrowseEvent& event,
                        std::chrono::steady_clock::time_point now);
// The discovery task: applies events until the stream ends.
runtime::awaitable<void> track_lan_discovery(BrowseEvents events,
                                             std::shared_ptr<DiscoveryRecords> records,
                                             std::shared_ptr<SeenInstances> seen);

}  // namespace pelnix::lan
