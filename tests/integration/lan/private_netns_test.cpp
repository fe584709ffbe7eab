// Two devices' private-chat services in network namespaces made by the test, with device
// credentials from the stand-in service: the host's refresh finds and dials the invited account's
// device, the room runs through a credential renewal, a lost link and the reconnection, and the
// host's shut-down reaches the guest as code 1.

#include <gtest/gtest.h>

#include <iostream>

#include "core/private_chat/room_operations.hpp"
#include "core/private_chat/service.hpp"
#include "tests/integration/lan/namespaces.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/stand_in_lan.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using lan::testing::NamespaceLan;

using pelnix::testing::eventually;

const lan::LanEnvironment kNoVariables{[](const char*) { return std::optional<std::string>(); },
                                       lan::list_host_interfaces};

std::optional<PrivateRoomSummary> room_of(PrivateChat& service, const Uuid& id) {
  for (auto& room : list_private_rooms(service))
    if (room.id == id) return room;
  return std::nullopt;
}

TEST(PrivateChatNamespaces, ARoomLivesThroughRenewalLinkLossAndReconnection) {
  std::string reason;
  auto lan = NamespaceLan::create(2, reason);
  if (!lan) GTEST_SKIP() << reason;
  testing::FakeService stand_in;
  runtime::Runtime rt{2, 1};
  const auto host_account = testing::register_account(stand_in, "hana");
  const auto guest_account = testing::register_account(stand_in, "gus");
  const User host_user{host_account.id, "hana"}, guest_user{guest_account.id, "gus"};
  const Uuid conversation = Uuid::new_v4();
  const Conversations membership{{conversation, {host_user, guest_user}}};
  const std::string prefix = stand_in.url();

  ServiceDeps deps = lan_service_deps(rt.executor());
  deps.environment = &kNoVariables;
  const auto host_key = *lan::generate_device_key();
  const auto start = [&](int device, const testing::StandInAccount& account, const User& user,
                         lan::SharedDeviceKey key) {
    const auto credential = testing::stand_in_credential(stand_in, account, *key);
    return lan->in(device, [&]() -> std::shared_ptr<PrivateRuntime> {
      if (!lan::testing::in_test_namespace()) return nullptr;
      auto started =
          start_private_chat(deps, std::vector<std::uint8_t>(prefix.begin(), prefix.end()), user,
                             key, credential, membership, make_dismissed_rooms());
      EXPECT_TRUE(started) << started.error().describe();
      return started ? *started : nullptr;
    });
  };
  auto host = start(0, host_account, host_user, host_key);
  auto guest = start(1, guest_account, guest_user, *lan::generate_device_key());
  ASSERT_TRUE(host && guest);

  const auto began = std::chrono::steady_clock::now();
  const auto room =
      start_private_room(*host->service, conversation, {guest_user.id}, false, std::nullopt);
  ASSERT_TRUE(room) << room.error().describe();
  // The refresh finds the guest's device and dials it; the guest is offered the room.
  ASSERT_TRUE(eventually(
      [&] {
        const auto offered = room_of(*guest->service, *room);
        return offered && offered->phase == records::PrivatePhase::Invited;
      },
      10s));
  std::cout << "[ measure ] the invited device was offered the room after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms\n";

  ASSERT_TRUE(answer_private_invitation(*guest->service, *room, true));
  ASSERT_TRUE(eventually(
      [&] {
        const auto joined = room_of(*guest->service, *room);
        return joined && joined->phase == records::PrivatePhase::Connected &&
               joined->participants.size() == 2;
      },
      5s));
  EXPECT_EQ(room_of(*host->service, *room)->phase, records::PrivatePhase::Connected);
  ASSERT_TRUE(send_private_text(*host->service, *room, "hello over the LAN"));
  ASSERT_TRUE(eventually(
      [&] {
        auto view = view_private_room(*guest->service, *room, 0);
        return view && view->messages.size() == 1 && view->messages[0].text == "hello over the LAN";
      },
      5s));

  const auto guest_phase = [&] {
    const auto joined = room_of(*guest->service, *room);
    return joined ? joined->phase : records::PrivatePhase::Ended;
  };
  const auto receives = [&](const std::string& text) {
    if (!send_private_text(*host->service, *room, text)) return false;
    return eventually(
        [&] {
          auto view = view_private_room(*guest->service, *room, 0);
          return view && !view->messages.empty() && view->messages.back().text == text;
        },
        5s);
  };

  // A renewed credential while the session runs: the session goes on.
  const auto renewed = testing::stand_in_credential(stand_in, host_account, *host_key);
  ASSERT_TRUE(replace_lan_credential(*host->service, host_key, renewed));
  EXPECT_TRUE(receives("after the renewal"));

  // The guest's link goes down: both ends notice on the idle timeout, the approval stays.
  const auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(lan->link(1, false));
  ASSERT_TRUE(eventually([&] { return guest_phase() == records::PrivatePhase::Failed; }, 20s));
  std::cout << "[ measure ] a lost link ended the session after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - down)
                   .count()
            << " ms\n";
  ASSERT_TRUE(eventually(
      [&] { return host->service->lock_sessions()->hosted.at(*room).connections.empty(); }, 5s));
  EXPECT_TRUE(
      host->service->lock_sessions()->hosted.at(*room).approvals.at(guest_user.id).has_value());

  // Back on the LAN: the refresh dials again and the guest is admitted without a new answer.
  ASSERT_TRUE(lan->link(1, true));
  ASSERT_TRUE(eventually([&] { return guest_phase() == records::PrivatePhase::Connected; }, 20s));
  EXPECT_TRUE(receives("after the reconnection"));

  // The host shuts its private chat down: the guest's room ends, not fails.
  close_private_chat(*host, kCloseShutDown);
  ASSERT_TRUE(eventually(
      [&] {
        const auto ended = room_of(*guest->service, *room);
        return ended && ended->phase == records::PrivatePhase::Ended;
      },
      5s));
  lan->in(0, [&] {
    host.reset();
    return 0;
  });
  lan->in(1, [&] {
    guest.reset();
    return 0;
  });
}

}  // namespace
}  // namespace pelnix::private_chat
