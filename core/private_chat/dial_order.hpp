#pragma once

// The order in which dials try the addresses found for an account. Announcements choose the
// addresses they list, so a sorted order would be theirs to pick: here the address that last
// proved the account's certificate goes first, then the rest in an order drawn anew each time,
// one from each record in turn (a record that lists many addresses gets no more of the first
// places than one that lists a single address; within a turn, the record known longest first,
// since copies of a tag are made after the device they copy), and an address whose handshake
// failed only after every other, the one that failed longest ago first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::private_chat {

struct DialCandidate {
  Uuid account;
  SocketAddress address;
  std::size_t record = 0;                  // which announcement (or finding) listed it
  std::chrono::milliseconds known_for{0};  // how long that record's instance has been known
  friend bool operator==(const DialCandidate&, const DialCandidate&) = default;
};

// What earlier dials of this device showed. Kept with the rooms, under "private sessions".
struct DialHistory {
  std::map<Uuid, SocketAddress> authenticated;    // per account, the address that last proved it
  std::map<SocketAddress, std::uint64_t> failed;  // per address, the count at its last failure
  std::uint64_t failures = 0;
  std::uint64_t draw = 0;  // the state of the shuffle, seeded at random on first use
};

// What is remembered at most: a newly proven account pushes out the one first in id order, a
// new failure the oldest.
inline constexpr std::size_t kMaxRememberedAccounts = 256;
inline constexpr std::size_t kMaxRememberedFailures = 1024;

void note_dial_authenticated(DialHistory& history, const Uuid& account,
                             const SocketAddress& address);
void note_dial_failed(DialHistory& history, const SocketAddress& address);
// `candidates` in the order to dial them; a new draw on every call.
std::vector<DialCandidate> order_dial_candidates(std::vector<DialCandidate> candidates,
                                                 DialHistory& history);

}  // namespace pelnix::private_chat
