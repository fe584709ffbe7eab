#pragma once

// The unicast DNS-SD walk (PTR, TXT, SRV, A) against a company's name servers under its
// discovery domain, and the TXT acceptors that choose what it keeps. The service's listing of
// nearby devices (core/lan/lan_sites.hpp) merges the walk with the multicast records.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan/discovery/dns_resolver.hpp"
#include "core/runtime/clock.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

inline constexpr std::size_t kMaxWalkedRecords = 128;
inline constexpr std::chrono::milliseconds kSiteWalkDeadline{3'000};

// The cause of a walk dropped at its deadline.
struct WalkDeadlinePassed {};

// A kept value and one address: the A record's address with the SRV record's port.
template <class T>
struct Site {
  T value;
  SocketAddress address;
};
// Looks at one TXT character-string of one instance (its name as lower-case text) and keeps
// a value for it, or not.
template <class T>
using SiteAcceptor =
    std::function<std::optional<T>(std::string_view instance_text, std::string_view entry)>;

// What match_site_txt keeps: the instance id and the account tag as received.
struct SiteTag {
  Uuid instance;
  std::string account_tag;
};
// Account tags (lower case) of the accounts sought, to their ids.
using WantedTags = std::map<std::string, Uuid>;

// One walk, one question at a time, over the first 128 records of the PTR answer; fails only
// when the service name is not a DNS name or the PTR question fails. Instantiated for Uuid and
// SiteTag.
template <class T>
runtime::awaitable<Result<std::vector<Site<T>>>> resolve_lan_sites(
    std::shared_ptr<DnsResolver> resolver, std::string service_name, SiteAcceptor<T> acceptor);
// The same under a deadline on `clock`: when it passes first the walk is dropped with what it
// found, and the error carries WalkDeadlinePassed.
template <class T>
runtime::awaitable<Result<std::vector<Site<T>>>> resolve_lan_sites_within(
    std::shared_ptr<DnsResolver> resolver, std::string service_name, SiteAcceptor<T> acceptor,
    runtime::Clock& clock, runtime::Duration limit);

std::optional<SiteTag> match_site_txt(const std::optional<Uuid>& own_instance,
                                      const std::optional<Uuid>& only_device,
                                      std::string_view service_name, std::string_view instance_text,
                                      std::string_view entry);
std::optional<Uuid> match_account_txt(const WantedTags& wanted, std::string_view entry);

}  // namespace pelnix::lan
