#pragma once

// How a device announces itself and recognises the accounts it looks for: the instance id and
// label, the account tag, the announcement record and the table of what the browse found.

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
// The discovery task: applies events until the stream ends.
runtime::awaitable<void> track_lan_discovery(BrowseEvents events,
                                             std::shared_ptr<DiscoveryRecords> records);

}  // namespace pelnix::lan
