#pragma once

// Devices for private-chat tests: an account with a LAN identity from a test authority and a
// private-chat service on a manual clock, whose guest sessions are kept for the test to drive.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/json/uuid_text.hpp"
#include "core/lan/identity/consent.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/private_chat.hpp"
#include "core/private_chat/room_operations.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/test_lan_identity.hpp"

namespace pelnix::private_chat::test {

namespace asio = runtime::asio;

inline Uuid uuid(std::string_view text) {
  return *json::parse_uuid_text(text);
}

// Runs the coroutine on a fresh io_context until it is done.
template <class T>
T run(awaitable<T> a) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return done.get();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Writes every frame of a queue to a stream until the queue closes, then finishes the stream:
// what a connection's writer does.
inline awaitable<void> pump(FrameReceiver queue, std::unique_ptr<SendStream> send) {
  while (auto frame = co_await queue.receive()) {
    Result<void> wrote = co_await write_private_frame(*send, std::move(*frame));
    if (!wrote) co_return;
  }
  (void)send->finish();
}

inline std::vector<Wire> drain(FrameReceiver& queue) {
  std::vector<Wire> out;
  while (auto frame = queue.try_receive()) out.push_back(std::move(*frame));
  return out;
}

struct Device {
  Device(const testing::TestLanAuthority& authority, std::string handle,
         std::shared_ptr<runtime::ManualClock> shared_clock = nullptr)
      : Device(authority, User{Uuid::new_v4(), std::move(handle)}, std::move(shared_clock)) {}
  // Another device of an account that has one already.
  Device(const testing::TestLanAuthority& authority, User account,
         std::shared_ptr<runtime::ManualClock> shared_clock = nullptr)
      : user(std::move(account)),
        identity(authority.issue(user.id, user.handle)),
        clock(shared_clock ? std::move(shared_clock) : std::make_shared<runtime::ManualClock>()) {
    PrivateChatParts parts;
    parts.account = user;
    parts.identity = identity;
    parts.advertised = {SocketAddress::v4({192, 168, 1, 20}, 47321)};
    parts.dismissed = dismissed;
    parts.clock = clock.get();
    parts.start_guest_session = [this](GuestSession session) {
      sessions.push_back(std::move(session));
      return runtime::TaskHandle{};
    };
    service = std::make_shared<PrivateChat>(std::move(parts));
  }
  Device(const Device&) = delete;

  const lan::KeyDigest& digest() const { return identity->key_digest; }
  const std::vector<std::uint8_t>& certificate() const { return identity->certificate; }
  HostedRoom& hosted(const Uuid& id) { return service->lock_sessions()->hosted.at(id); }
  JoinedRoom& joined(const Uuid& id) { return service->lock_sessions()->joined.at(id); }

  User user;
  std::shared_ptr<const lan::LanIdentity> identity;
  std::shared_ptr<runtime::ManualClock> clock;
  std::shared_ptr<DismissedRooms> dismissed = make_dismissed_rooms();
  std::vector<GuestSession> sessions;  // every guest session a registered offer started
  std::shared_ptr<PrivateChat> service;
};

}  // namespace pelnix::private_chat::test
