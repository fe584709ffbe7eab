#pragma once

// The other devices a running LAN service sees: those its browse found in the multicast
// records and, under a company discovery domain, those the unicast walk finds, merged by
// instance, with only the addresses the service may dial (allowed, and not its own).

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/runtime/clock.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

class LanService;

inline constexpr const char* kSiteDiscoveryFailed = "Site discovery failed.";

struct LanSite {
  std::string account_tag;
  std::set<SocketAddress> addresses;
  friend bool operator==(const LanSite&, const LanSite&) = default;
};

// The other devices seen on the allowed LAN, by instance id (only `only_device` when given).
// Fails with "Site discovery failed." only when the unicast walk failed and the records gave
// no device.
runtime::awaitable<Result<std::map<Uuid, LanSite>>> discover_lan_sites(
    const LanService& service, std::optional<Uuid> only_device,
    runtime::Clock& clock = runtime::system_clock());

}  // namespace pelnix::lan
