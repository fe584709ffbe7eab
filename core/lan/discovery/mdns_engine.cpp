#include "core/lan/discovery/mdns_engine.hpp"

#include <algorithm>

namespace pelnix::lan::mdns {

namespace {

using namespace std::chrono_literals;
using dns::Name;
using dns::Record;
namespace type = dns::type;

constexpr auto kProbeInterval = 250ms;
constexpr auto kAnnounceInterval = 1000ms;
constexpr auto kDefendInterval = 1000ms;
constexpr auto kMaxQueryInterval = std::chrono::milliseconds(3'600'000);
constexpr auto kAskAgain = 2000ms;
// A goodbye for a proven device's record asks for it at most this often: within the second
// the record stays, twice.
constexpr auto kGoodbyeCheckInterval = 400ms;
// How long an instance may stay known by its pointer alone. A device sends its SRV and TXT
// along with the pointer and answers the first question for them; holding pointers longer
// would only let anyone who sends them fill the instances the browser follows.
constexpr auto kUnresolvedLife = 10s;
constexpr std::uint32_t kLegacyTtl = 10;
constexpr std::size_t kMaxKnownAnswers = 16;
const char* const kServicesName = "_services._dns-sd._udp.local.";

std::string key(const Name& name) {
  return dns::ascii_lower(name.to_text());
}

Record make(const Name& name, std::uint16_t t, std::uint32_t ttl, bool unique,
            dns::RecordData data) {
  return Record{name, t, dns::kClassIn, unique, ttl, std::move(data)};
}

bool contains(const std::vector<Record>& list, const Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const Record& x) { return x.same_record(r); });
}

bool class_matches(std::uint16_t k) {
  return k == dns::kClassIn || k == dns::kClassAny;
}

// A lifetime past our own announcement's would let one packet hold its place for years.
std::uint32_t held_ttl(const Record& r) {
  return std::min(r.ttl,
                  r.type == type::PTR || r.type == type::TXT ? kMdnsServiceTtl : kMdnsHostTtl);
}

std::uint32_t seconds_between(TimePoint from, TimePoint to) {
  if (to <= from) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

Engine::Engine(std::uint16_t port, std::uint32_t seed) : port_(port), random_(seed) {}

milliseconds Engine::jitter(int low_ms, int high_ms) {
  return milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(random_));
}

bool Engine::has_interface(std::uint32_t index) const {
  return std::any_of(interfaces_.begin(), interfaces_.end(),
                     [&](const MdnsInterface& i) { return i.index == index; });
}

std::vector<std::uint32_t> Engine::links() const {
  std::vector<std::uint32_t> out;
  for (const auto& i : interfaces_)
    if (std::find(out.begin(), out.end(), i.index) == out.end()) out.push_back(i.index);
  return out;
}

std::size_t Engine::followed_instances() const {
  std::size_t n = 0;
  for (const auto& [k, c] : cache_)
    if (c.record.type == type::PTR) ++n;
  return n;
}

void Engine::set_interfaces(std::vector<MdnsInterface> interfaces, TimePoint now) {
  interfaces_ = std::move(interfaces);
  for (auto& [name, s] : services_) {
    s.phase = Phase::Probing;
    s.step = 0;
    s.next = now + jitter(0, 250);
  }
  for (auto& b : browses_) {
    b.interval = second_query_after_;
    b.next_query = now + jitter(20, 120);
  }
}

Result<void> Engine::add_service(const ServiceAnnouncement& a, TimePoint now) {
  if (services_.size() >= kMdnsMaxRegistrations)
    return fail("The mDNS responder holds too many instances.");
  Service s;
  s.announcement = a;
  s.type = PELNIX_TRY(Name::from_text(a.service_type));
  s.instance.labels.push_back(a.label);
  s.instance.labels.insert(s.instance.labels.end(), s.type.labels.begin(), s.type.labels.end());
  if (a.label.empty() || a.label.size() > dns::kMaxLabel ||
      s.instance.wire_length() > dns::kMaxNameWire)
    return fail("The instance name does not fit in DNS.");
  s.host = PELNIX_TRY(Name::from_text(a.host_name));
  for (const auto& entry : a.txt)
    if (entry.size() > 255) return fail("A TXT entry is longer than 255 bytes.");
  s.next = now + jitter(0, 250);
  services_[key(s.instance)] = std::move(s);
  return {};
}

bool Engine::remove_service(const std::string& full_name) {
  const auto it = services_.find(dns::ascii_lower(full_name));
  if (it == services_.end()) return false;
  // An answer sent after the goodbye would bring the records back for their whole lifetime.
  drop_delayed_records(it->second);
  if (it->second.phase != Phase::Probing || it->second.step > 0)
    send_announcement(it->second, true);
  services_.erase(it);
  return true;
}

void Engine::drop_delayed_records(const Service& s) {
  const Name enumeration = *Name::from_text(kServicesName);
  std::vector<Record> own = service_records(s, 0, false);
  // The enumeration record speaks for every service of its type, not for this one alone.
  std::erase_if(own, [&](const Record& r) { return r.name == enumeration; });
  const auto withdrawn = [&](const Record& r) {
    return std::any_of(own.begin(), own.end(), [&](const Record& o) { return o.same_record(r); });
  };
  for (auto& [at, o] : delayed_) {
    std::erase_if(o.message.answers, withdrawn);
    std::erase_if(o.message.additionals, withdrawn);
  }
  std::erase_if(delayed_, [](const auto& entry) { return entry.second.message.answers.empty(); });
}

void Engine::remove_all_services() {
  while (!services_.empty()) remove_service(services_.begin()->second.announcement.full_name());
}

void Engine::add_browse(const std::string& service_type, TimePoint now) {
  auto name = Name::from_text(service_type);
  if (!name) return;
  for (const auto& b : browses_)
    if (b.type == *name) return;
  browses_.push_back({*name, service_type, now + jitter(20, 120), second_query_after_});
}

std::vector<Record> Engine::service_records(const Service& s, std::uint32_t on,
                                            bool goodbye) const {
  const auto& a = s.announcement;
  const std::uint32_t host_ttl = goodbye ? 0 : a.host_ttl, other_ttl = goodbye ? 0 : a.other_ttl;
  std::vector<Record> out;
  out.push_back(make(s.type, type::PTR, other_ttl, false, s.instance));
  out.push_back(make(*Name::from_text(kServicesName), type::PTR, other_ttl, false, s.type));
  out.push_back(make(s.instance, type::SRV, host_ttl, true, dns::SrvData{0, 0, a.port, s.host}));
  dns::TxtStrings txt = a.txt;
  if (txt.empty()) txt.emplace_back();
  out.push_back(make(s.instance, type::TXT, other_ttl, true, txt));
  // On an interface that carries some of the addresses, only those: the others may not be
  // reachable from there.
  std::vector<Ipv4Address> addresses;
  for (const auto& ip : a.addresses)
    if (std::find(interfaces_.begin(), interfaces_.end(), MdnsInterface{on, ip}) !=
        interfaces_.end())
      addresses.push_back(ip);
  if (addresses.empty()) addresses = a.addresses;
  for (const auto& ip : addresses) out.push_back(make(s.host, type::A, host_ttl, true, ip));
  return out;
}

void Engine::send_probe(Service& s) {
  for (const auto index : links()) {
    Outgoing o;
    o.interface = index;
    o.message.questions.push_back({s.instance, type::ANY, dns::kClassIn, true});
    o.message.questions.push_back({s.host, type::ANY, dns::kClassIn, true});
    for (auto& r : service_records(s, index, false)) {
      if (!r.cache_flush) continue;  // only the records this device claims alone
      r.cache_flush = false;
      o.message.authorities.push_back(std::move(r));
    }
    outgoing_.push_back(std::move(o));
  }
}

void Engine::send_announcement(const Service& s, bool goodbye) {
  for (const auto index : links()) announce_on(s, index, goodbye);
}

void Engine::announce_on(const Service& s, std::uint32_t interface, bool goodbye) {
  Outgoing o;
  o.interface = interface;
  o.message.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  o.message.answers = service_records(s, interface, goodbye);
  outgoing_.push_back(std::move(o));
}

void Engine::receive(const dns::Message& m, const SocketAddress& source, std::uint32_t interface,
                     TimePoint now) {
  if (m.opcode() != 0 || !has_interface(interface)) return;
  if (m.is_response()) {
    // Responses from another port are not multicast DNS (RFC 6762, 6).
    if (source.port != port_) return;
    defend_names(m, interface, now);
    cache_response(m, source, interface, now);
  } else {
    answer_query(m, source, interface, now);
  }
}

void Engine::defend_names(const dns::Message& m, std::uint32_t interface, TimePoint now) {
  // Our names come from our own device key, and every dial checks the peer's certificate: a
  // claim on them by another host, or its probe for them, is a fault or a spoof and cannot
  // take them from us. Probing again would only silence us for as long as the claims go on,
  // so we keep the name and answer for it; an established instance puts its records back on
  // that link, at most once a second however often the claim comes.
  //
  // A goodbye for records of ours that are still live is as false, and worse: a browser that
  // believed it would not ask for the instance again until its next browse query, which may be
  // an hour away. The records go out again at once, within the second in which browsers keep
  // what a goodbye withdrew.
  for (auto& [k, s] : services_) {
    if (s.phase != Phase::Established || now - s.defended < kDefendInterval) continue;
    const auto ours = service_records(s, 0, false);
    const bool claimed = std::any_of(m.answers.begin(), m.answers.end(), [&](const Record& r) {
      if (r.type != type::SRV && r.type != type::TXT && r.type != type::A) return false;
      if (!(r.name == s.instance) && !(r.name == s.host)) return false;
      return r.ttl != 0 && !contains(ours, r);  // a goodbye claims nothing
    });
    const auto withdrawn = [&](const std::vector<Record>& section) {
      return std::any_of(section.begin(), section.end(),
                         [&](const Record& r) { return r.ttl == 0 && contains(ours, r); });
    };
    if (!claimed && !withdrawn(m.answers) && !withdrawn(m.additionals)) continue;
    s.defended = now;
    announce_on(s, interface, false);
  }
}

bool Engine::on_link(const SocketAddress& source, std::uint32_t interface) const {
  if (source.family != SocketAddress::Family::V4) return false;
  const auto u32 = [](const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const MdnsInterface& i) {
    if (i.index != interface) return false;
    const std::uint32_t mask =
        i.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(i.prefix_length, 32));
    return (u32(i.address.data()) & mask) == (u32(source.ip.data()) & mask);
  });
}

bool Engine::admit_unicast(Outgoing& o, TimePoint now) {
  const auto recent = [&](const Record& r) {
    const auto it = last_unicast_.find({key(r.name), r.type, *o.destination});
    return it != last_unicast_.end() && now - it->second < 1s;
  };
  std::erase_if(o.message.answers, recent);
  if (o.message.answers.empty()) return false;
  std::erase_if(o.message.additionals, recent);
  const auto bytes = dns::write_message(o.message, kMdnsMaxPacket);
  if (!bytes) return false;
  const double refill =
      std::chrono::duration<double>(now - budget_at_).count() * kMdnsUnicastBudget;
  unicast_budget_ = std::min<double>(kMdnsUnicastBudget, unicast_budget_ + std::max(0.0, refill));
  budget_at_ = now;
  if (static_cast<double>(bytes->size()) > unicast_budget_) return false;
  unicast_budget_ -= static_cast<double>(bytes->size());
  for (const auto* list : {&o.message.answers, &o.message.additionals})
    for (const auto& r : *list) last_unicast_[{key(r.name), r.type, *o.destination}] = now;
  return true;
}

void Engine::answer_query(const dns::Message& q, const SocketAddress& source,
                          std::uint32_t interface, TimePoint now) {
  // A unicast answer goes where the source address says, and a querier on the link is the only
  // one that may ask for it (RFC 6762, 5.5 and 11): from off the link the address is forged,
  // or the query was routed here by someone who should not be heard.
  if (!on_link(source, interface)) return;
  const bool legacy = source.port != port_;
  std::vector<Record> answers, additionals;
  bool all_unicast = true;
  for (const auto& question : q.questions) {
    if (!class_matches(question.klass)) continue;
    bool answered = false;
    for (const auto& [k, s] : services_) {
      if (s.phase == Phase::Probing) continue;
      const auto records = service_records(s, interface, false);
      bool name_is_ours = false;
      for (const auto& r : records) {
        if (!(r.name == question.name)) continue;
        name_is_ours = name_is_ours || r.cache_flush;
        if (question.type != type::ANY && question.type != r.type) continue;
        // Known answers the asker holds with at least half their lifetime left are not repeated.
        const bool known = std::any_of(q.answers.begin(), q.answers.end(), [&](const Record& ka) {
          return ka.same_record(r) && ka.ttl >= r.ttl / 2;
        });
        if (known) {
          answered = true;
          continue;
        }
        if (!contains(answers, r)) answers.push_back(r);
        answered = true;
      }
      if (!answered && name_is_ours && question.type != type::ANY) {
        // The name is ours but the type is not: say so, so that the asker stops asking.
        const bool host = question.name == s.host;
        std::vector<std::uint16_t> types = host ? std::vector<std::uint16_t>{type::A}
                                                : std::vector<std::uint16_t>{type::TXT, type::SRV};
        answers.push_back(make(question.name, type::NSEC, s.announcement.host_ttl, true,
                               dns::NsecData{question.name, types}));
        answered = true;
      }
      // What the asker will want next comes along.
      for (const auto& r : answers) {
        if (r.type == type::PTR && std::get<Name>(r.data) == s.instance) {
          for (const auto& x : records)
            if ((x.type == type::SRV || x.type == type::TXT || x.type == type::A) &&
                !contains(answers, x) && !contains(additionals, x))
              additionals.push_back(x);
        } else if (r.type == type::SRV && r.name == s.instance) {
          for (const auto& x : records)
            if (x.type == type::A && !contains(answers, x) && !contains(additionals, x))
              additionals.push_back(x);
        }
      }
    }
    if (answered && !question.unicast_response) all_unicast = false;
  }
  if (answers.empty()) return;

  Outgoing o;
  o.interface = interface;
  o.message.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  if (legacy) {
    // A plain DNS client: answer it alone, as a name server would.
    o.message.id = q.id;
    o.message.questions = q.questions;
    for (auto* list : {&answers, &additionals})
      for (auto& r : *list) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
    o.destination = source;
  } else if (all_unicast) {
    o.destination = source;
  } else {
    std::erase_if(answers, [&](const Record& r) {
      const auto it = last_multicast_.find({key(r.name), r.type, interface});
      return it != last_multicast_.end() && now - it->second < 1s;
    });
    if (answers.empty()) return;
    for (const auto& r : answers) last_multicast_[{key(r.name), r.type, interface}] = now;
  }
  o.message.answers = std::move(answers);
  o.message.additionals = std::move(additionals);
  // Queries cost their sender next to nothing and anyone can send them, so unicast answers are
  // limited like multicast ones and all of them together by a budget: this device is no
  // amplifier of what others send toward an address of their choice.
  if (o.destination && !admit_unicast(o, now)) return;
  const bool shared =
      std::any_of(o.message.answers.begin(), o.message.answers.end(),
                  [](const Record& r) { return !r.cache_flush && r.type == type::PTR; });
  if (!o.destination && shared)
    delayed_.emplace_back(now + jitter(20, 120), std::move(o));
  else
    outgoing_.push_back(std::move(o));
}

bool Engine::wanted(const Record& r) const {
  for (const auto& b : browses_) {
    if (r.type == type::PTR && r.name == b.type) {
      const auto& target = std::get<Name>(r.data);
      return target.labels.size() == b.type.labels.size() + 1 && target.ends_with(b.type);
    }
    if ((r.type == type::SRV || r.type == type::TXT) &&
        r.name.labels.size() == b.type.labels.size() + 1 && r.name.ends_with(b.type)) {
      const std::string instance = key(r.name);
      const auto range = cache_.equal_range(key(b.type));
      for (auto it = range.first; it != range.second; ++it)
        if (it->second.record.type == type::PTR && it->second.target == instance) return true;
      return false;
    }
  }
  if (r.type == type::A || r.type == type::AAAA) {
    for (const auto& [k, c] : cache_)
      if (c.record.type == type::SRV && std::get<dns::SrvData>(c.record.data).target == r.name)
        return true;
  }
  return false;
}

void Engine::prefer(const std::vector<std::string>& txt_entries) {
  preferred_.clear();
  for (const auto& entry : txt_entries) preferred_.insert(dns::ascii_lower(entry));
  std::erase_if(proven_, [&](const auto& entry) { return !preferred_.contains(entry.first); });
  dirty_ = true;
}

void Engine::proven(const std::string& full_name, const std::string& txt_entry,
                    const SocketAddress& address) {
  const std::string entry = dns::ascii_lower(txt_entry);
  if (!preferred_.contains(entry)) return;
  SocketAddress at = address;
  at.port = 0;
  at.scope_id = 0;
  // Kept while the instance is away too: it counts once the instance claims the entry again.
  proven_[entry] = {dns::ascii_lower(full_name), at};
}

std::string Engine::preferred_entry(const dns::TxtStrings& txt) const {
  for (const auto& e : txt)
    if (auto lower = dns::ascii_lower(e); preferred_.contains(lower)) return lower;
  return {};
}

std::string Engine::preferred_instance(const std::string& instance) const {
  const Cached* txt = find_cached(instance, type::TXT);
  return txt ? preferred_entry(std::get<dns::TxtStrings>(txt->record.data)) : std::string();
}

bool Engine::proven_instance(const std::string& instance) const {
  const std::string entry = preferred_instance(instance);
  if (entry.empty()) return false;
  const auto it = proven_.find(entry);
  return it != proven_.end() && it->second.instance == instance;
}

bool Engine::proven_address(const std::string& host, const Cached& c) const {
  SocketAddress address;
  if (c.record.type == type::A)
    address = SocketAddress::v4(std::get<dns::Ipv4>(c.record.data), 0);
  else if (c.record.type == type::AAAA)
    address = SocketAddress::v6(std::get<dns::Ipv6>(c.record.data), 0);
  else
    return false;
  return std::any_of(proven_.begin(), proven_.end(), [&](const auto& entry) {
    const Proof& proof = entry.second;
    const Cached* srv = find_cached(proof.instance, type::SRV);
    return proof.address == address && srv &&
           key(std::get<dns::SrvData>(srv->record.data).target) == host &&
           proven_instance(proof.instance);
  });
}

bool Engine::proven_record(const std::string& name, const Cached& c) const {
  switch (c.record.type) {
    case type::PTR:
      return proven_instance(c.target);
    case type::SRV:
    case type::TXT:
      return proven_instance(name);
    case type::A:
    case type::AAAA:
      return std::any_of(proven_.begin(), proven_.end(), [&](const auto& entry) {
        const Cached* srv = find_cached(entry.second.instance, type::SRV);
        return srv && key(std::get<dns::SrvData>(srv->record.data).target) == name &&
               proven_instance(entry.second.instance);
      });
    default:
      return false;
  }
}

void Engine::check_goodbye(const Record& r, TimePoint now) {
  auto& next = goodbye_checked_[{key(r.name), r.type}];
  if (next > now) return;
  next = now + kGoodbyeCheckInterval;
  queue_query({{r.name, r.type, dns::kClassIn, false}}, {});
}

std::map<std::string, std::vector<const Engine::Cached*>> Engine::claims() const {
  std::map<std::string, std::vector<const Cached*>> out;
  std::set<std::string> seen;
  for (const auto& b : browses_) {
    const auto range = cache_.equal_range(key(b.type));
    for (auto it = range.first; it != range.second; ++it) {
      const auto& c = it->second;
      if (c.record.type != type::PTR || !seen.insert(c.target).second) continue;
      if (auto entry = preferred_instance(c.target); !entry.empty()) out[entry].push_back(&c);
    }
  }
  for (auto& [entry, held] : out)
    std::stable_sort(held.begin(), held.end(),
                     [](const Cached* x, const Cached* y) { return x->since < y->since; });
  return out;
}

bool Engine::make_room_for_claim(const std::string& entry, const SocketAddress& source) {
  if (preferred_.empty()) return true;
  auto all = claims();
  const auto& held = all[entry];
  const auto from_source = static_cast<std::size_t>(std::count_if(
      held.begin(), held.end(), [&](const Cached* c) { return c->source == source; }));
  const bool per_source = from_source >= kMdnsMaxInstancesPerPreferredSource;
  if (!per_source && held.size() < kMdnsMaxInstancesPerPreferred) return true;
  // A newer announcement of the account takes the place of an older one that never proved
  // itself: a copied tag holds a place only until the next device of that account comes.
  for (const Cached* c : held) {
    if ((per_source && !(c->source == source)) || proven_instance(c->target)) continue;
    const std::string instance = c->target;
    forget_instance(instance);
    return true;
  }
  return false;
}

bool Engine::make_room_for_source_claim(const SocketAddress& source) {
  std::vector<const Cached*> held;
  for (const auto& [entry, claimed] : claims())
    for (const Cached* c : claimed)
      if (c->source == source) held.push_back(c);
  if (held.size() < kMdnsMaxClaimsPerSource) return true;
  // Its own oldest that has not proved itself goes, as with a host's addresses.
  const Cached* oldest = nullptr;
  for (const Cached* c : held)
    if (!proven_instance(c->target) && (!oldest || c->since < oldest->since)) oldest = c;
  if (!oldest) return false;
  const std::string instance = oldest->target;
  forget_instance(instance);
  return true;
}

bool Engine::forget_claim_of_busiest_source() {
  std::map<SocketAddress, std::vector<const Cached*>> by_source;  // those that may go
  for (const auto& [entry, claimed] : claims())
    for (const Cached* c : claimed)
      if (!proven_instance(c->target)) by_source[c->source].push_back(c);
  const std::vector<const Cached*>* busiest = nullptr;
  for (const auto& [source, held] : by_source)
    if (!busiest || held.size() > busiest->size()) busiest = &held;
  if (!busiest) return false;
  const auto oldest =
      std::min_element(busiest->begin(), busiest->end(),
                       [](const Cached* x, const Cached* y) { return x->since < y->since; });
  const std::string instance = (*oldest)->target;
  forget_instance(instance);
  return true;
}

void Engine::keep_claim_bounds() {
  if (preferred_.empty()) return;
  std::vector<std::string> past;
  std::vector<const Cached*> kept_claims;
  for (auto& [entry, held] : claims()) {
    // The proven one first, then the newest.
    std::reverse(held.begin(), held.end());
    std::stable_partition(held.begin(), held.end(),
                          [&](const Cached* c) { return proven_instance(c->target); });
    std::map<SocketAddress, std::size_t> per_source;
    std::size_t kept = 0;
    for (const Cached* c : held) {
      auto& from = per_source[c->source];
      if (kept < kMdnsMaxInstancesPerPreferred && from < kMdnsMaxInstancesPerPreferredSource) {
        ++kept;
        ++from;
        kept_claims.push_back(c);
      } else {
        past.push_back(c->target);
      }
    }
  }
  // And of each source, the proven ones and then the newest of all its claims.
  std::stable_sort(kept_claims.begin(), kept_claims.end(),
                   [](const Cached* x, const Cached* y) { return x->since > y->since; });
  std::stable_partition(kept_claims.begin(), kept_claims.end(),
                        [&](const Cached* c) { return proven_instance(c->target); });
  std::map<SocketAddress, std::size_t> per_source;
  for (const Cached* c : kept_claims)
    if (++per_source[c->source] > kMdnsMaxClaimsPerSource) past.push_back(c->target);
  for (const auto& instance : past) forget_instance(instance);
}

bool Engine::make_room_for_address(const std::string& host, const SocketAddress& source) {
  using Entry = decltype(cache_)::iterator;
  std::vector<Entry> held;  // those that may go
  std::map<SocketAddress, std::size_t> per_source;
  std::size_t total = 0;
  const auto range = cache_.equal_range(host);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.record.type != type::A && it->second.record.type != type::AAAA) continue;
    ++total;
    ++per_source[it->second.source];
    if (!proven_address(host, it->second)) held.push_back(it);
  }
  const bool at_share = per_source[source] >= kMdnsMaxHostAddressesPerSource;
  if (!at_share && total < kMdnsMaxHostAddresses) return true;
  // Whoever sends many addresses for a host, under its own name or another's, pushes out its
  // own older ones: this source's at its share, else those of the source that holds the most.
  if (at_share) std::erase_if(held, [&](Entry e) { return !(e->second.source == source); });
  const auto victim = std::min_element(held.begin(), held.end(), [&](Entry x, Entry y) {
    const auto nx = per_source[x->second.source], ny = per_source[y->second.source];
    if (nx != ny) return nx > ny;
    return x->second.received < y->second.received;
  });
  if (victim == held.end()) return false;
  cache_.erase(*victim);
  dirty_ = true;
  return true;
}

std::size_t Engine::instances_from(const SocketAddress& source) const {
  std::size_t n = 0;
  for (const auto& b : browses_) {
    const auto range = cache_.equal_range(key(b.type));
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.record.type == type::PTR && it->second.source == source) ++n;
  }
  return n;
}

void Engine::insert_cached(const Record& received, std::uint32_t interface,
                           const SocketAddress& source, const std::string& preferred,
                           TimePoint now) {
  Record r = received;
  r.ttl = held_ttl(received);
  const std::string k = key(r.name);
  const auto range = cache_.equal_range(k);
  // Pointers are told apart by their instance's key: hundreds of them share the owner name.
  const std::string target = r.type == type::PTR ? key(std::get<Name>(r.data)) : std::string();
  const auto same = [&](const Cached& c) {
    return r.type == type::PTR
               ? c.record.type == type::PTR && c.record.klass == r.klass && c.target == target
               : c.record.same_record(r);
  };
  Cached* existing = nullptr;
  for (auto it = range.first; it != range.second; ++it) {
    auto& c = it->second;
    if (same(c)) {
      existing = &c;
    } else if (r.cache_flush && r.ttl > 0 && c.record.type == r.type && c.record.klass == r.klass &&
               c.interface == interface && c.received < now - 1s && !proven_address(k, c)) {
      // The sender says this is the whole set on this link: older data of the same name and
      // type heard there goes. A device on two links announces another address on each. The
      // address a device last proved itself at stays: others can send that claim as well.
      c.expires = std::min(c.expires, now + 1s);
      c.refreshes = 4;
    }
  }
  if (r.ttl == 0) {
    if (existing) {
      existing->expires = std::min(existing->expires, now + 1s);
      existing->refreshes = 4;
      // Anyone on the link can send a goodbye. A device that proved itself is asked at once
      // within the second the record stays, so that its answer keeps it; one that left answers
      // nothing and goes.
      if (proven_record(k, *existing)) check_goodbye(r, now);
    }
    dirty_ = true;
    return;
  }
  if (existing) {
    existing->record.ttl = r.ttl;
    existing->received = now;
    existing->expires = now + std::chrono::seconds(r.ttl);
    existing->refreshes = 0;
    existing->interface = interface;
    // The same data again changes nothing that was reported: whoever repeats announcements
    // makes no work for every instance.
    return;
  }
  const auto full = [&] {
    return cache_.size() >= kMdnsMaxCachedRecords ||
           (r.type == type::PTR && followed_instances() >= kMdnsMaxInstances);
  };
  SocketAddress from = source;
  from.port = 0;
  if (r.type == type::PTR) {
    // Whoever sends many instances from one address, real or forged, fills no more than a
    // small share of the table.
    if (instances_from(from) >= kMdnsMaxInstancesPerSource) return;
    // However many claim a known account, they take no more than a few places, and one source
    // no more than a few of all the known accounts' places.
    const bool first_claim = !preferred.empty() && claims()[preferred].empty();
    if (!preferred.empty() &&
        (!make_room_for_claim(preferred, from) || !make_room_for_source_claim(from)))
      return;
    // Instances nobody has resolved never keep a new one out; resolved ones hold their place,
    // except against a preferred one: fakes that fill the table must not hide the devices the
    // user looks for. It needs room for its pointer, SRV, TXT and an address.
    if (full()) forget_oldest_unresolved();
    const auto crowded = [&] { return full() || cache_.size() + 4 > kMdnsMaxCachedRecords; };
    while (!preferred.empty() && crowded() && forget_oldest_unpreferred()) {
    }
    // Copies of many known accounts' tags from many sources may fill the table with claims
    // alone. An account that has no place yet takes that of the oldest claim that did not
    // prove itself, of the source that holds the most.
    while (first_claim && crowded() && forget_claim_of_busiest_source()) {
    }
  }
  if (full()) return;
  if ((r.type == type::A || r.type == type::AAAA) && !make_room_for_address(k, from)) return;
  Cached c{r, interface, now, now + std::chrono::seconds(r.ttl), 0, {}, from};
  c.record.cache_flush = false;
  if (r.type == type::PTR) {
    c.target = target;
    c.since = now;
    unresolved_since_.try_emplace(c.target, now);
  }
  cache_.emplace(k, std::move(c));
  if ((r.type == type::SRV || r.type == type::TXT) && resolved(k)) unresolved_since_.erase(k);
  dirty_ = true;
}

void Engine::cache_response(const dns::Message& m, const SocketAddress& source,
                            std::uint32_t interface, TimePoint now) {
  // The preferred entry of the TXT that the packet holds for a pointer's instance.
  const auto preferred = [&](const Record& ptr) {
    if (preferred_.empty() || ptr.type != type::PTR) return std::string();
    const auto& instance = std::get<Name>(ptr.data);
    for (const auto* section : {&m.answers, &m.additionals})
      for (const auto& x : *section)
        if (x.type == type::TXT && x.name == instance)
          if (auto entry = preferred_entry(std::get<dns::TxtStrings>(x.data)); !entry.empty())
            return entry;
    return std::string();
  };
  if (browses_.empty()) return;
  // Pointers first, then what they point to, then the hosts' addresses, whatever order the
  // sender used.
  for (const auto& wanted_types :
       {std::vector<std::uint16_t>{type::PTR}, std::vector<std::uint16_t>{type::SRV, type::TXT},
        std::vector<std::uint16_t>{type::A, type::AAAA}}) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        if (!class_matches(r.klass)) continue;
        if (std::find(wanted_types.begin(), wanted_types.end(), r.type) == wanted_types.end())
          continue;
        if (!wanted(r)) continue;
        insert_cached(r, interface, source, preferred(r), now);
      }
    }
  }
}

bool Engine::resolved(const std::string& instance) const {
  return find_cached(instance, type::SRV) && find_cached(instance, type::TXT);
}

bool Engine::forget_instance(const std::string& instance) {
  bool pointer = false;
  for (const auto& b : browses_) {
    const auto range = cache_.equal_range(key(b.type));
    for (auto it = range.first; it != range.second;) {
      if (it->second.record.type == type::PTR && it->second.target == instance) {
        it = cache_.erase(it);
        pointer = true;
      } else {
        ++it;
      }
    }
  }
  // The host's addresses go too, unless another instance is on that host.
  std::optional<Name> host;
  if (const Cached* srv = find_cached(instance, type::SRV))
    host = std::get<dns::SrvData>(srv->record.data).target;
  cache_.erase(instance);
  const bool host_in_use =
      host && std::any_of(cache_.begin(), cache_.end(), [&](const auto& entry) {
        return entry.second.record.type == type::SRV &&
               std::get<dns::SrvData>(entry.second.record.data).target == *host;
      });
  if (host && !host_in_use) {
    const auto range = cache_.equal_range(key(*host));
    for (auto it = range.first; it != range.second;)
      it = it->second.record.type == type::A || it->second.record.type == type::AAAA
               ? cache_.erase(it)
               : std::next(it);
  }
  unresolved_since_.erase(instance);
  dirty_ = true;
  return pointer;
}

bool Engine::forget_oldest_unpreferred() {
  const Cached* oldest = nullptr;
  for (const auto& b : browses_) {
    const auto range = cache_.equal_range(key(b.type));
    for (auto it = range.first; it != range.second; ++it) {
      const auto& c = it->second;
      if (c.record.type != type::PTR || !preferred_instance(c.target).empty()) continue;
      if (!oldest || c.since < oldest->since) oldest = &c;
    }
  }
  if (!oldest) return false;
  const std::string instance = oldest->target;
  forget_instance(instance);
  return true;
}

void Engine::forget_oldest_unresolved() {
  while (!unresolved_since_.empty()) {
    const auto oldest =
        std::min_element(unresolved_since_.begin(), unresolved_since_.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    const std::string instance = oldest->first;
    if (resolved(instance)) {
      unresolved_since_.erase(oldest);
      continue;
    }
    if (forget_instance(instance)) return;
  }
}

const Engine::Cached* Engine::find_cached(const std::string& name, std::uint16_t t) const {
  const auto range = cache_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.record.type == t) return &it->second;
  return nullptr;
}

void Engine::ask(const Name& name, std::uint16_t t, TimePoint now,
                 std::vector<dns::Question>& out) {
  auto& next = asked_[{key(name), t}];
  if (next > now) return;
  next = now + kAskAgain;
  out.push_back({name, t, dns::kClassIn, false});
}

void Engine::resolve_all(TimePoint now) {
  std::vector<dns::Question> questions;
  std::set<std::string> seen;
  std::set<std::pair<std::string, std::uint16_t>> still_asking;
  std::vector<std::string> forgotten;
  // Reported after the removals, so that a table of the same size as ours, full, has room for
  // an instance that took another's place here.
  std::vector<Event> found;
  for (const auto& b : browses_) {
    const auto range = cache_.equal_range(key(b.type));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.record.type != type::PTR) continue;
      const Name& instance = std::get<Name>(it->second.record.data);
      const std::string& ik = it->second.target;
      if (!seen.insert(ik).second) continue;
      const Cached* srv = find_cached(ik, type::SRV);
      const Cached* txt = find_cached(ik, type::TXT);
      if (!srv || !txt) {
        if (const auto r = reported_.find(ik); r != reported_.end()) {
          events_.push_back(
              {b.type_text, {BrowseEvent::Kind::Removed, r->second.full_name, {}, 0, {}, {}, {}}});
          reported_.erase(r);
        }
        const auto since = unresolved_since_.try_emplace(ik, now).first->second;
        if (now - since >= kUnresolvedLife) {
          forgotten.push_back(ik);
          continue;
        }
        if (!srv) {
          still_asking.insert({ik, type::SRV});
          ask(instance, type::SRV, now, questions);
        }
        if (!txt) {
          still_asking.insert({ik, type::TXT});
          ask(instance, type::TXT, now, questions);
        }
        continue;
      }
      unresolved_since_.erase(ik);
      const auto& data = std::get<dns::SrvData>(srv->record.data);
      BrowseEvent view;
      view.kind = BrowseEvent::Kind::Resolved;
      view.full_name = instance.to_text();
      view.host_name = data.target.to_text();
      view.port = data.port;
      view.txt = std::get<dns::TxtStrings>(txt->record.data);
      const auto hosts = cache_.equal_range(key(data.target));
      for (auto h = hosts.first; h != hosts.second; ++h) {
        if (h->second.record.type == type::A)
          view.ipv4.push_back(std::get<dns::Ipv4>(h->second.record.data));
        if (h->second.record.type == type::AAAA)
          view.ipv6.push_back(std::get<dns::Ipv6>(h->second.record.data));
      }
      std::sort(view.ipv4.begin(), view.ipv4.end());
      std::sort(view.ipv6.begin(), view.ipv6.end());
      if (view.ipv4.empty() && view.ipv6.empty()) {
        still_asking.insert({key(data.target), type::A});
        ask(data.target, type::A, now, questions);
      }
      auto& reported = reported_[ik];
      const bool same = reported.full_name == view.full_name &&
                        reported.host_name == view.host_name && reported.port == view.port &&
                        reported.txt == view.txt && reported.ipv4 == view.ipv4 &&
                        reported.ipv6 == view.ipv6;
      if (!same) {
        reported = view;
        found.push_back({b.type_text, std::move(view)});
      }
    }
  }
  for (auto it = reported_.begin(); it != reported_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    std::string type_text;
    for (const auto& b : browses_)
      if (dns::ascii_lower(it->first).ends_with(key(b.type))) type_text = b.type_text;
    events_.push_back(
        {type_text, {BrowseEvent::Kind::Removed, it->second.full_name, {}, 0, {}, {}, {}}});
    it = reported_.erase(it);
  }
  events_.insert(events_.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  std::erase_if(asked_, [&](const auto& entry) { return !still_asking.contains(entry.first); });
  std::erase_if(unresolved_since_, [&](const auto& entry) { return !seen.contains(entry.first); });
  for (const auto& instance : forgotten) forget_instance(instance);
  if (!questions.empty()) queue_query(questions, {});
}

void Engine::send_queries(TimePoint now) {
  std::vector<dns::Question> questions;
  std::vector<Record> known;
  for (auto& b : browses_) {
    if (b.next_query > now) continue;
    questions.push_back({b.type, type::PTR, dns::kClassIn, false});
    const auto range = cache_.equal_range(key(b.type));
    for (auto it = range.first; it != range.second && known.size() < kMaxKnownAnswers; ++it) {
      const auto& c = it->second;
      const auto left = seconds_between(now, c.expires);
      if (c.record.type == type::PTR && left > c.record.ttl / 2) {
        Record r = c.record;
        r.ttl = left;
        known.push_back(std::move(r));
      }
    }
    b.next_query = now + b.interval;
    b.interval = std::min<milliseconds>(b.interval * 2, kMaxQueryInterval);
  }
  // Records near the end of their lifetime are asked for again at 80, 85, 90 and 95 percent.
  for (auto& [k, c] : cache_) {
    if (c.refreshes >= 4) continue;
    const auto life = std::chrono::duration_cast<milliseconds>(c.expires - c.received);
    const auto due = c.received + life * (80 + 5 * c.refreshes) / 100;
    if (due > now) continue;
    ++c.refreshes;
    const dns::Question q{c.record.name, c.record.type, dns::kClassIn, false};
    const bool have = std::any_of(questions.begin(), questions.end(), [&](const dns::Question& x) {
      return x.type == q.type && x.name == q.name;
    });
    if (!have) questions.push_back(q);
  }
  if (questions.empty()) return;
  queue_query(questions, known);
}

void Engine::queue_query(const std::vector<dns::Question>& questions,
                         const std::vector<Record>& known) {
  for (const auto index : links()) {
    Outgoing o;
    o.interface = index;
    o.message.questions = questions;
    o.message.answers = known;
    queue_split(std::move(o));
  }
}

void Engine::queue_split(Outgoing o) {
  // Many instances known by their pointer alone ask more than one packet holds; halves are
  // tried until each fits, and the known answers stay with the first questions, the browse's.
  const auto& questions = o.message.questions;
  if (questions.size() < 2 || dns::write_message(o.message, kMdnsMaxPacket)) {
    outgoing_.push_back(std::move(o));
    return;
  }
  const auto half = static_cast<std::ptrdiff_t>(questions.size() / 2);
  Outgoing rest;
  rest.interface = o.interface;
  rest.message.questions.assign(questions.begin() + half, questions.end());
  o.message.questions.resize(static_cast<std::size_t>(half));
  queue_split(std::move(o));
  queue_split(std::move(rest));
}

void Engine::tick(TimePoint now) {
  for (auto& [k, s] : services_) {
    if (s.phase == Phase::Established || s.next > now) continue;
    if (s.phase == Phase::Probing) {
      send_probe(s);
      if (++s.step == 3) {
        s.phase = Phase::Announcing;
        s.step = 0;
      }
      s.next = now + kProbeInterval;
    } else {
      send_announcement(s, false);
      if (++s.step == 2) s.phase = Phase::Established;
      s.next = now + kAnnounceInterval;
    }
  }
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->first <= now) {
      outgoing_.push_back(std::move(it->second));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  const auto before = cache_.size();
  std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires <= now; });
  if (cache_.size() != before) dirty_ = true;
  std::erase_if(last_multicast_, [&](const auto& entry) { return now - entry.second > 2s; });
  std::erase_if(last_unicast_, [&](const auto& entry) { return now - entry.second >= 1s; });
  std::erase_if(goodbye_checked_, [&](const auto& entry) { return entry.second <= now; });
  send_queries(now);
  if (dirty_ || now >= next_resolve_) {
    keep_claim_bounds();
    dirty_ = false;
    next_resolve_ = now + 1s;
    resolve_all(now);
  }
}

TimePoint Engine::next_wakeup() const {
  TimePoint next = next_resolve_;
  for (const auto& [k, s] : services_)
    if (s.phase != Phase::Established) next = std::min(next, s.next);
  for (const auto& [at, o] : delayed_) next = std::min(next, at);
  for (const auto& b : browses_) next = std::min(next, b.next_query);
  for (const auto& [k, c] : cache_) {
    next = std::min(next, c.expires);
    if (c.refreshes < 4) {
      const auto life = std::chrono::duration_cast<milliseconds>(c.expires - c.received);
      next = std::min(next, c.received + life * (80 + 5 * c.refreshes) / 100);
    }
  }
  if (dirty_) next = TimePoint::min();
  return next;
}

std::vector<Outgoing> Engine::take_outgoing() {
  return std::exchange(outgoing_, {});
}
std::vector<Event> Engine::take_events() {
  return std::exchange(events_, {});
}

}  // namespace pelnix::lan::mdns
