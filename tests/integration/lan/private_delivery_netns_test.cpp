// What a device's own texts become when the link to the others fails, with private-chat
// services in network namespaces: a text counts as sent only once the room has confirmed it (a
// guest's side acknowledged a host's text, the host passed a guest's back); one that the lost
// connection carried alone is listed as failed, also after the guest has rejoined; and a guest
// whose link stalled below the idle limit, while the room went on, learns that its own text
// went round even when the room's log no longer holds it. The times are printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "tests/integration/lan/private_devices.hpp"
#include "tests/support/eventually.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using pelnix::testing::eventually;
using testing::PrivateDevices;
using testing::room_of;

records::PrivatePhase phase_of(PrivateChat& service, const Uuid& room) {
  const auto found = room_of(service, room);
  return found ? found->phase : records::PrivatePhase::Ended;
}

records::PrivateRoomView view_of(PrivateChat& service, const Uuid& room) {
  auto view = view_private_room(service, room, 0);
  return view ? *view : records::PrivateRoomView{};
}

bool holds(const records::PrivateRoomView& view, const std::string& text) {
  return std::ranges::any_of(view.messages, [&](const auto& m) { return m.text == text; });
}

// The unsent texts of a view: how many wait, how many failed.
std::pair<std::size_t, std::size_t> unsent_counts(const records::PrivateRoomView& view) {
  const auto failed = std::ranges::count_if(view.unsent, [](const auto& u) { return u.failed; });
  return {view.unsent.size() - static_cast<std::size_t>(failed), static_cast<std::size_t>(failed)};
}

long long millis_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// The host invites every other device's account to a room of their conversation; each accepts.
Uuid connect_room(PrivateDevices& devices, PrivateRuntime& host,
                  const std::vector<PrivateRuntime*>& guests) {
  std::vector<Uuid> invited;
  for (std::size_t i = 1; i <= guests.size(); ++i)
    invited.push_back(devices.user(static_cast<int>(i)).id);
  const auto room =
      start_private_room(*host.service, devices.conversation(), invited, false, std::nullopt);
  EXPECT_TRUE(room) << room.error().describe();
  if (!room) return {};
  for (PrivateRuntime* guest : guests) {
    EXPECT_TRUE(eventually(
        [&] { return phase_of(*guest->service, *room) == records::PrivatePhase::Invited; }, 20s));
    EXPECT_TRUE(answer_private_invitation(*guest->service, *room, true));
  }
  for (PrivateRuntime* guest : guests)
    EXPECT_TRUE(eventually(
        [&] {
          const auto joined = room_of(*guest->service, *room);
          return joined && joined->phase == records::PrivatePhase::Connected &&
                 joined->participants.size() == guests.size() + 1;
        },
        20s));
  return *room;
}

TEST(PrivateDeliveryNamespaces, TextsCountAsSentOnlyOnceTheRoomConfirmedThem) {
  std::string reason;
  auto devices = PrivateDevices::create({"hana", "gus"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto host = devices->start(0);
  auto guest = devices->start(1);
  ASSERT_TRUE(host && guest);
  const Uuid room = connect_room(*devices, *host, {guest.get()});

  // On a working link each side's text is confirmed and recorded.
  ASSERT_TRUE(send_private_text(*host->service, room, "hello"));
  ASSERT_TRUE(send_private_text(*guest->service, room, "hi"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto h = view_of(*host->service, room), g = view_of(*guest->service, room);
        return holds(h, "hello") && holds(h, "hi") && h.unsent.empty() && holds(g, "hello") &&
               holds(g, "hi") && g.unsent.empty();
      },
      5s));

  // The guest's link is cut: both sides still take texts, and neither counts them as sent.
  ASSERT_TRUE(devices->lan().link(1, false));
  const auto cut = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(send_private_text(*host->service, room, "away " + std::to_string(i)));
  ASSERT_TRUE(send_private_text(*guest->service, room, "still here?"));
  {
    const auto h = view_of(*host->service, room), g = view_of(*guest->service, room);
    EXPECT_FALSE(holds(h, "away 0"));
    EXPECT_EQ(unsent_counts(h), std::make_pair(std::size_t{5}, std::size_t{0}));
    EXPECT_EQ(unsent_counts(g), std::make_pair(std::size_t{1}, std::size_t{0}));
  }
  // Once each side has found the connection lost, what it alone carried has failed.
  ASSERT_TRUE(eventually(
      [&] {
        return unsent_counts(view_of(*host->service, room)) ==
                   std::make_pair(std::size_t{0}, std::size_t{5}) &&
               unsent_counts(view_of(*guest->service, room)) ==
                   std::make_pair(std::size_t{0}, std::size_t{1});
      },
      30s));
  std::cout << "[ measure ] the cut connection's texts were failed after " << millis_since(cut)
            << " ms\n";
  EXPECT_FALSE(holds(view_of(*host->service, room), "away 0"));

  // Back on the LAN: the guest rejoins on a new connection; its failed text stays listed, and
  // a new text of the host is confirmed and reaches it, the lost ones do not.
  const Uuid old_connection = view_of(*guest->service, room).connection;
  ASSERT_TRUE(devices->lan().link(1, true));
  ASSERT_TRUE(eventually(
      [&] { return phase_of(*guest->service, room) == records::PrivatePhase::Connected; }, 30s));
  EXPECT_NE(view_of(*guest->service, room).connection, old_connection);
  ASSERT_TRUE(send_private_text(*host->service, room, "welcome back"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto h = view_of(*host->service, room);
        return holds(h, "welcome back") && holds(view_of(*guest->service, room), "welcome back") &&
               unsent_counts(h) == std::make_pair(std::size_t{0}, std::size_t{5});
      },
      5s));
  const auto g = view_of(*guest->service, room);
  EXPECT_FALSE(holds(g, "away 0"));
  ASSERT_EQ(g.unsent.size(), 1u);
  EXPECT_TRUE(g.unsent[0].failed);
  EXPECT_EQ(g.unsent[0].text, "still here?");
}

TEST(PrivateDeliveryNamespaces, AStalledGuestLearnsItsTextWentRoundThoughTheLogMovedOn) {
  std::string reason;
  auto devices = PrivateDevices::create({"hana", "ann", "gus"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto host = devices->start(0);
  auto other = devices->start(1);
  auto stalled = devices->start(2);
  ASSERT_TRUE(host && other && stalled);
  const Uuid room = connect_room(*devices, *host, {other.get(), stalled.get()});
  ASSERT_TRUE(send_private_text(*host->service, room, "start"));
  ASSERT_TRUE(eventually([&] { return holds(view_of(*stalled->service, room), "start"); }, 5s));
  const std::uint64_t position = view_of(*stalled->service, room).messages.back().seq;

  // Nothing reaches the stalled guest for 8 s, below the idle limit: its own text goes out and
  // round, and 128 texts of the others follow it.
  if (!devices->lan().drop_incoming(2, true)) GTEST_SKIP() << "nftables is needed here";
  ASSERT_TRUE(send_private_text(*stalled->service, room, "mine"));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(eventually(
        [&] {
          return send_private_text(*host->service, room, "h" + std::to_string(i)).has_value();
        },
        2s));
    ASSERT_TRUE(eventually(
        [&] {
          return send_private_text(*other->service, room, "o" + std::to_string(i)).has_value();
        },
        2s));
    std::this_thread::sleep_until(began + (i + 1) * 125ms);
  }
  ASSERT_TRUE(devices->lan().drop_incoming(2, false));

  // The backlog arrives at once; the log keeps its last 100, so a reader at its old position
  // sees a gap, and the guest's own text counts as delivered though the log lost it.
  ASSERT_TRUE(eventually(
      [&] {
        const auto v = view_of(*stalled->service, room);
        return holds(v, "h63") && holds(v, "o63");
      },
      15s));
  ASSERT_TRUE(eventually([&] { return view_of(*stalled->service, room).unsent.empty(); }, 5s));
  const auto after = view_private_room(*stalled->service, room, position);
  ASSERT_TRUE(after && !after->messages.empty());
  EXPECT_GT(after->messages.front().seq, position + 1);
  EXPECT_FALSE(holds(*after, "mine"));
  EXPECT_EQ(phase_of(*stalled->service, room), records::PrivatePhase::Connected);
  std::cout << "[ measure ] the stalled guest's backlog was in after " << millis_since(began)
            << " ms\n";
}

}  // namespace
}  // namespace pelnix::private_chat
