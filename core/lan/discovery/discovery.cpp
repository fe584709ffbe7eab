/*
 * Keeps two tables current from a stream of browse events and builds what this device announces
 * about itself. track_lan_discovery takes one event at a time: the table of listed records changes
 * first, and what that table then holds for the name decides how the table of seen instances
 * changes, so the order matters. An instance is listed while its TXT data carries a valid account
 * tag and there is room for it. The seen table keeps an instance for a limited time after it
 * leaves the listing, along with when it was first known.
 */
#include "core/lan/discovery/discovery.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/json/reader.hpp"
#include "core/json/uuid_text.hpp"
#include "core/lan/discovery/dns_message.hpp"
#include "core/util/hex.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::lan {

Uuid discovery_instance(std::span<const std::uint8_t> key_digest) {
  // A shorter digest is a programming error, not bad input, so it throws instead of returning a
  // failure.
  if (key_digest.size() < 16) throw std::logic_error("16-byte discovery instance");
  Uuid id;
  std::copy_n(key_digest.begin(), 16, id.bytes.begin());
  return id;
}

std::optional<Uuid> instance_id_from_name(std::string_view name, std::string_view service_type) {
  // The size test leaves at least one byte before the service type, so name[before - 1] is in
  // range. For "ab._s." and "_s.", before is 3, name[2] is the dot and "ab" goes to the UUID
  // parser.
  if (name.size() <= service_type.size() || !name.ends_with(service_type)) return std::nullopt;
  const auto before = name.size() - service_type.size();
  if (name[before - 1] != '.') return std::nullopt;
  return json::parse_uuid_text(name.substr(0, before - 1));
}

std::string discovery_account_tag(std::string_view prefix, const Uuid& account) {
  Sha256 hash;
  // Prefix and raw account bytes are hashed in this order with nothing between them; devices must
  // agree on both to get equal tags. The 32-byte digest gives the 64 digits that is_account_tag
  // demands.
  hash.update(prefix);
  hash.update(account.bytes);
  const auto digest = hash.finish();
  return to_hex(digest);
}

std::string site_service_name(std::string_view domain) {
  return dns::ascii_lower("_pelnix-private._udp." + std::string(domain) + ".");
}

bool is_account_tag(std::string_view bytes) {
  return bytes.size() == 64 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<ServiceAnnouncement> register_lan_service(std::string label, std::string host_name,
                                                 std::vector<Ipv4Address> addresses,
                                                 std::uint16_t port, std::vector<std::string> txt) {
  for (const auto& entry : txt) {
    // Without "=", find returns npos and the whole entry is the key. Otherwise the key ends at the
    // first "=" and later ones belong to the value. The 255-byte limit is what the single length
    // byte of a TXT string can express.
    const auto eq = entry.find('=');
    const std::string_view key = std::string_view(entry).substr(0, eq);
    const bool ascii = std::all_of(key.begin(), key.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (key.empty() || !ascii || entry.size() > 255) return fail("Invalid TXT entry.");
  }
  ServiceAnnouncement a;
  a.service_type = kServiceType;
  a.label = std::move(label);
  a.host_name = std::move(host_name);
  a.addresses = std::move(addresses);
  a.port = port;
  a.txt = std::move(txt);
  a.host_ttl = kHostRecordTtl;
  a.other_ttl = kServiceRecordTtl;
  return a;
}

Result<BrowseEvents> browse_lan_service(MdnsResponder& responder,
                                        const std::vector<MdnsInterface>& interfaces,
                                        const ServiceAnnouncement& announcement) {
  PELNIX_TRY(responder.confine({}));
  PELNIX_TRY(responder.confine(interfaces));
  auto events = PELNIX_TRY(responder.browse(announcement.service_type));
  PELNIX_TRY(responder.register_service(announcement));
  return events;
}

namespace {

// The value of the TXT entry "account" (the key in any case), when it is a valid tag.
std::optional<std::string> account_value(const std::vector<std::string>& txt) {
  for (const auto& entry : txt) {
    const auto eq = entry.find('=');
    if (dns::ascii_lower(entry.substr(0, eq)) != "account") continue;
    // The first entry of a key counts (RFC 6763, 6.4).
    if (eq == std::string::npos) return std::nullopt;
    std::string value = entry.substr(eq + 1);
    // A bad value in the first "account" entry ends the search: a later valid one is not used
    // instead.
    if (!json::valid_utf8(value) || !is_account_tag(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

void apply_browse_event(DiscoveryRecords& records, const BrowseEvent& event) {
  auto table = records.lock();
  if (event.kind == BrowseEvent::Kind::Removed) {
    table->erase(event.full_name);
    return;
  }
  auto tag = account_value(event.txt);
  // An update that drops or spoils the tag unlists the instance just as a removal does.
  if (!tag) {
    table->erase(event.full_name);
    return;
  }
  DiscoveryRecord record{std::move(*tag), {}};
  for (const auto& ip : event.ipv4) record.addresses.push_back(SocketAddress::v4(ip, event.port));
  // A full table turns away new names, but a name already in it still gets its new tag and
  // addresses.
  if (table->size() >= kMaxDiscoveryRecords && !table->contains(event.full_name)) return;
  (*table)[event.full_name] = std::move(record);
}

namespace {

using Steady = std::chrono::steady_clock;

// At the bounds of unlisted instances, of `tag` and of all, forgets the newest known of the tag
// that holds the most. `tag` is a copy: the entry it came from may go.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void keep_unlisted_bounds(SeenTable& seen, std::string tag) {
  // Each pass regroups the unlisted entries and erases at most one, until both bounds hold. The
  // bound of `tag` is tested first: with nine unlisted entries of it, the one with the latest
  // first_seen goes, which can be the very entry that has just left the listing.
  for (;;) {
    std::map<std::string, std::vector<SeenTable::iterator>> by_tag;
    std::size_t total = 0;
    for (auto it = seen.begin(); it != seen.end(); ++it)
      if (!it->second.listed) {
        by_tag[it->second.account_tag].push_back(it);
        ++total;
      }
    const auto newest = [](const std::vector<SeenTable::iterator>& held) {
      return *std::ranges::max_element(held, [](const auto& a, const auto& b) {
        return a->second.first_seen < b->second.first_seen;
      });
    };
    const auto own = by_tag.find(tag);
    const std::vector<SeenTable::iterator>* from = nullptr;
    if (own != by_tag.end() && own->second.size() > kMaxUnlistedPerTag) {
      from = &own->second;
    } else if (total > kMaxUnlisted) {
      // Of tags that hold as many, the one whose newest is newest.
      for (const auto& [t, held] : by_tag)
        if (!from || held.size() > from->size() ||
            (held.size() == from->size() &&
             newest(held)->second.first_seen > newest(*from)->second.first_seen))
          from = &held;
    }
    if (!from) return;
    seen.erase(newest(*from));
  }
}

void note_seen(SeenTable& seen, const BrowseEvent& event, const DiscoveryRecord* listed,
               Steady::time_point now) {
  // Expiry has no timer; it runs on every event, and before the find below so that it cannot
  // invalidate that iterator.
  std::erase_if(seen, [&](const auto& entry) {
    return !entry.second.listed && now - entry.second.left > kUnlistedLifetime;
  });
  const auto it = seen.find(event.full_name);
  if (listed) {
    // The same tag keeps first_seen, even for an instance that comes back from the unlisted ones,
    // so it keeps its seniority. A changed tag starts afresh at `now`.
    if (it == seen.end() || it->second.account_tag != listed->account_tag) {
      seen.insert_or_assign(event.full_name,
                            SeenInstance{listed->account_tag, listed->addresses, now, {}, true});
    } else {
      it->second.addresses = listed->addresses;
      it->second.listed = true;
    }
    return;
  }
  // An instance already unlisted keeps its old `left` time, so repeated removals do not prolong
  // its stay.
  if (it == seen.end() || !it->second.listed) return;
  // An instance that no longer claims a tag had none; one that went (or found no room) may
  // still be the account's device.
  if (event.kind != BrowseEvent::Kind::Removed && !account_value(event.txt)) {
    seen.erase(it);
    return;
  }
  // The entry must count as unlisted before the bounds are applied. They may erase it, so `it` is
  // not to be used after the call.
  it->second.listed = false;
  it->second.left = now;
  keep_unlisted_bounds(seen, it->second.account_tag);
}

}  // namespace

void apply_browse_event(DiscoveryRecords& records, SeenInstances& seen, const BrowseEvent& event,
                        Steady::time_point now) {
  apply_browse_event(records, event);
  // A copy, so that the lock on the records is released before the one on the seen instances is
  // taken.
  std::optional<DiscoveryRecord> listed;
  records.with([&](const DiscoveryTable& table) {
    if (const auto it = table.find(event.full_name); it != table.end()) listed = it->second;
  });
  note_seen(*seen.lock(), event, listed ? &*listed : nullptr, now);
}

runtime::awaitable<void> track_lan_discovery(BrowseEvents events,
                                             std::shared_ptr<DiscoveryRecords> records,
                                             std::shared_ptr<SeenInstances> seen) {
  for (;;) {
    // The coroutine holds its own shared pointers, which keep both tables alive while it is
    // suspended here.
    auto event = co_await events.receive();
    if (!event) co_return;
    apply_browse_event(*records, *seen, *event, Steady::now());
  }
}

}  // namespace pelnix::lan
