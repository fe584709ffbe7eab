/*
 * Finds services through DNS-SD lookups on a resolver: PTR records name the instances, an acceptor
 * judges their TXT entries, and SRV and A records turn the accepted ones into addresses. The match
 * functions judge a single entry by its account tag, one of them by the instance's id as well. The
 * lookup also comes in a form with a time limit, which runs it as a task beside a timer and takes
 * the result from a slot they share.
 */
#include "core/lan/discovery/site_discovery.hpp"

#include "core/json/reader.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "core/runtime/abort_on_exit.hpp"

namespace pelnix::lan {

namespace {

namespace type = dns::type;
constexpr std::string_view kAccountPrefix = "account=";

// "account=" and 64 hexadecimal digits, valid UTF-8: the digits, as received.
std::optional<std::string_view> account_entry_tag(std::string_view entry) {
  // The returned tag is a view into `entry` and must not outlive it; both callers copy it into a
  // string.
  if (!json::valid_utf8(entry) || !entry.starts_with(kAccountPrefix)) return std::nullopt;
  const auto tag = entry.substr(kAccountPrefix.size());
  if (!is_account_tag(tag)) return std::nullopt;
  return tag;
}

}  // namespace

// An unset `own_instance` excludes nobody and an unset `only_device` admits every device. If both
// hold the same id, nothing matches.
std::optional<SiteTag> match_site_txt(const std::optional<Uuid>& own_instance,
                                      const std::optional<Uuid>& only_device,
                                      std::string_view service_name, std::string_view instance_text,
                                      std::string_view entry) {
  const auto tag = account_entry_tag(entry);
  if (!tag) return std::nullopt;
  const auto id = instance_id_from_name(instance_text, service_name);
  if (!id) return std::nullopt;
  if (own_instance && *id == *own_instance) return std::nullopt;  // a device never lists itself
  if (only_device && *id != *only_device) return std::nullopt;
  return SiteTag{*id, std::string(*tag)};
}

// The instance's name plays no part here: the tag alone selects the id that `wanted` holds for it.
std::optional<Uuid> match_account_txt(const WantedTags& wanted, std::string_view entry) {
  const auto tag = account_entry_tag(entry);
  if (!tag) return std::nullopt;
  const auto it = wanted.find(std::string(*tag));
  if (it == wanted.end()) return std::nullopt;
  return it->second;
}

// Only a bad service name or a failed PTR query fails the whole lookup; a later failure skips just
// that instance or host. Each pair of SRV and A records gives a site, so two SRV records whose
// hosts have two addresses each give four, all with the same accepted value.
template <class T>
runtime::awaitable<Result<std::vector<Site<T>>>> resolve_lan_sites(
    std::shared_ptr<DnsResolver> resolver, std::string service_name, SiteAcceptor<T> acceptor) {
  PELNIX_CO_TRY_ASSIGN(name, dns::Name::from_text(service_name));
  PELNIX_CO_TRY_ASSIGN(pointers, co_await resolver->query(name, type::PTR));
  std::vector<Site<T>> sites;
  // Each record walked can cost several queries, so a long answer must not set their number.
  const std::size_t walked = std::min(pointers.size(), kMaxWalkedRecords);
  for (std::size_t i = 0; i < walked; ++i) {
    const auto& pointer = (pointers)[i];
    if (pointer.type != type::PTR) continue;  // it still takes one of the places
    const auto instance = std::get<dns::Name>(pointer.data);
    // Lowered for the acceptor, so that it sees one spelling of a name; the queries keep the name
    // as received.
    const std::string text = dns::ascii_lower(instance.to_text());

    auto txt = co_await resolver->query(instance, type::TXT);
    if (!txt) continue;
    std::optional<T> kept;
    for (const auto& record : *txt) {
      // The type is checked before std::get, which throws if the data holds another alternative.
      if (record.type != type::TXT) continue;
      for (const auto& entry : std::get<dns::TxtStrings>(record.data)) {
        // The first accepted entry decides, and the rest of the instance's TXT data is not looked
        // at.
        kept = acceptor(text, entry);
        if (kept) break;
      }
      if (kept) break;
    }
    if (!kept) continue;

    // Asked only for accepted instances, which spares the others' SRV and address queries.
    auto services = co_await resolver->query(instance, type::SRV);
    if (!services) continue;
    for (const auto& record : *services) {
      if (record.type != type::SRV) continue;
      const auto srv = std::get<dns::SrvData>(record.data);
      auto hosts = co_await resolver->query(srv.target, type::A);
      if (!hosts) continue;
      for (const auto& host : *hosts)
        if (host.type == type::A)
          sites.push_back({*kept, SocketAddress::v4(std::get<dns::Ipv4>(host.data), srv.port)});
    }
  }
  co_return sites;
}

template <class T>
runtime::awaitable<Result<std::vector<Site<T>>>> resolve_lan_sites_within(
    std::shared_ptr<DnsResolver> resolver, std::string service_name, SiteAcceptor<T> acceptor,
    runtime::Clock& clock, runtime::Duration limit) {
  using Outcome = Result<std::vector<Site<T>>>;
  const auto executor = co_await runtime::asio::this_coro::executor;
  // Still empty after the wait if the walk was aborted before it had a result.
  auto outcome = std::make_shared<std::optional<Outcome>>();
  auto walk = runtime::spawn(
      executor, [outcome, resolver, service_name, acceptor]() -> runtime::awaitable<void> {
        auto found = co_await resolve_lan_sites<T>(resolver, service_name, acceptor);
        outcome->emplace(std::move(found));
      });
  // The clock is held by pointer, so it must live until this task has ended.
  auto timer =
      runtime::spawn(executor, [walk, clock = &clock, limit]() -> runtime::awaitable<void> {
        co_await clock->sleep_for(limit);
        walk.abort();
      });
  // Neither task outlives this wait, even when the caller itself is aborted.
  const runtime::AbortOnExit stop{walk, timer};
  co_await walk.wait();
  // The slot decides, not the timer: a walk that finished just as the limit passed still returns
  // its result, be it sites or its own error.
  if (*outcome) co_return std::move(**outcome);
  // The cause lets a caller tell a passed limit from a failed query.
  co_return std::unexpected(
      Error::with_cause(WalkDeadlinePassed{}, "The DNS-SD lookup timed out."));
}

// The template bodies are in this source file, so each type used elsewhere has to be instantiated
// here, in both forms.
template runtime::awaitable<Result<std::vector<Site<Uuid>>>> resolve_lan_sites(
    std::shared_ptr<DnsResolver>, std::string, SiteAcceptor<Uuid>);
template runtime::awaitable<Result<std::vector<Site<SiteTag>>>> resolve_lan_sites(
    std::shared_ptr<DnsResolver>, std::string, SiteAcceptor<SiteTag>);
template runtime::awaitable<Result<std::vector<Site<Uuid>>>> resolve_lan_sites_within(
    std::shared_ptr<DnsResolver>, std::string, SiteAcceptor<Uuid>, runtime::Clock&,
    runtime::Duration);
template runtime::awaitable<Result<std::vector<Site<SiteTag>>>> resolve_lan_sites_within(
    std::shared_ptr<DnsResolver>, std::string, SiteAcceptor<SiteTag>, runtime::Clock&,
    runtime::Duration);

}  // namespace pelnix::lan
