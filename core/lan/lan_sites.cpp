/*
 * Merges the browse's multicast records with a unicast DNS walk into one map of devices by
 * instance id. The walk is awaited before the table is locked, so the lock is not held across a
 * suspension. Both sources pass through `add`, the table first, so its tag wins over the walk's.
 */
#include "core/lan/lan_sites.hpp"

#include <vector>

#include "core/lan/discovery/discovery.hpp"
#include "core/lan/discovery/dns_resolver.hpp"
#include "core/lan/discovery/site_discovery.hpp"
#include "core/lan/lan_service.hpp"

namespace pelnix::lan {

runtime::awaitable<Result<std::map<Uuid, LanSite>>> discover_lan_sites(
    const LanService& service, std::optional<Uuid> only_device, runtime::Clock& clock) {
  const auto own = instance_id_from_name(service.service_name, kServiceType);
  std::map<Uuid, LanSite> found;
  // The address is tested before the entry is made, so a device with no usable address never
  // appears in the result.
  const auto add = [&](const Uuid& instance, const std::string& tag, const SocketAddress& address) {
    if (!service.usable_peer(address)) return;
    auto& site = found.try_emplace(instance, LanSite{tag, {}}).first->second;
    if (site.account_tag != tag) return;  // the first tag met for an instance wins
    site.addresses.insert(address);
  };

  // An empty list means no walk was needed or it found nothing; no value means the walk failed.
  std::optional<std::vector<Site<SiteTag>>> unicast = std::vector<Site<SiteTag>>{};
  if (service.resolver && service.scope.dns_domain) {
    const std::string name = site_service_name(*service.scope.dns_domain);
    SiteAcceptor<SiteTag> acceptor = [own, only_device, name](std::string_view text,
                                                              std::string_view entry) {
      return match_site_txt(own, only_device, name, text, entry);
    };
    auto walked = co_await resolve_lan_sites_within<SiteTag>(service.resolver, name, acceptor,
                                                             clock, kSiteWalkDeadline);
    if (walked) {
      unicast = std::move(*walked);
    } else if (!walked.error().find<NoRecords>()) {
      unicast.reset();  // failed or timed out
    }
  }

  {
    auto table = service.records->lock();
    for (const auto& [name, record] : *table) {
      const auto id = instance_id_from_name(name, kServiceType);
      if (!id || (own && *id == *own) || (only_device && *id != *only_device)) continue;
      for (const auto& address : record.addresses) add(*id, record.account_tag, address);
    }
  }
  if (!unicast) {
    // `found` is already filtered, so records holding only unusable addresses count as none here.
    if (found.empty()) co_return fail(kSiteDiscoveryFailed);
  } else {
    for (const auto& site : *unicast)
      add(site.value.instance, site.value.account_tag, site.address);
  }
  co_return found;
}

}  // namespace pelnix::lan
