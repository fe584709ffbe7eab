#include "core/private_chat/dial_order.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/util/random.hpp"

namespace pelnix::private_chat {

namespace {

// splitmix64: a small generator over the history's state; the order needs to be unforeseeable
// to whoever announces, and the seed comes from the system's random source.
struct Draw {
  using result_type = std::uint64_t;
  std::uint64_t& state;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

}  // namespace

void note_dial_authenticated(DialHistory& history, const Uuid& account,
                             const SocketAddress& address) {
  history.failed.erase(address);
  if (!history.authenticated.contains(account) &&
      history.authenticated.size() >= kMaxRememberedAccounts)
    history.authenticated.erase(history.authenticated.begin());
  history.authenticated.insert_or_assign(account, address);
}

void note_dial_failed(DialHistory& history, const SocketAddress& address) {
  if (!history.failed.contains(address) && history.failed.size() >= kMaxRememberedFailures)
    history.failed.erase(std::ranges::min_element(
        history.failed, [](const auto& a, const auto& b) { return a.second < b.second; }));
  history.failed.insert_or_assign(address, ++history.failures);
}

std::vector<DialCandidate> order_dial_candidates(std::vector<DialCandidate> candidates,
                                                 DialHistory& history) {
  if (history.draw == 0) {
    std::uint8_t seed[8];
    random_bytes(seed);
    for (const std::uint8_t byte : seed) history.draw = (history.draw << 8) | byte;
  }
  std::shuffle(candidates.begin(), candidates.end(), Draw{history.draw});

  // Sort key: first the proven address, then the untried ones by their turn within their record
  // and the record known longest, then the failed ones by the age of their failure.
  using Key = std::tuple<int, std::uint64_t, std::int64_t>;
  std::map<std::size_t, std::uint64_t> turns;
  std::vector<std::pair<Key, DialCandidate>> keyed;
  keyed.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    const auto proven = history.authenticated.find(candidate.account);
    const auto failed = history.failed.find(candidate.address);
    Key key;
    if (proven != history.authenticated.end() && proven->second == candidate.address)
      key = {0, 0, 0};
    else if (failed == history.failed.end())
      key = {1, turns[candidate.record]++, -candidate.known_for.count()};
    else
      key = {2, failed->second, 0};
    keyed.emplace_back(key, candidate);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DialCandidate> out;
  out.reserve(keyed.size());
  for (const auto& [key, candidate] : keyed) out.push_back(candidate);
  return out;
}

}  // namespace pelnix::private_chat
