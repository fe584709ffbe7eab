#pragma once

// Private-chat services of several accounts, each device in a network namespace of the test's
// own, with device credentials from the stand-in service and one conversation of them all.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lan/lan_service.hpp"
#include "core/private_chat/outgoing.hpp"
#include "core/private_chat/room_operations.hpp"
#include "core/private_chat/service.hpp"
#include "tests/integration/lan/namespaces.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/stand_in_lan.hpp"

namespace pelnix::private_chat::testing {

inline const lan::LanEnvironment kNoVariables{
    [](const char*) { return std::optional<std::string>(); }, lan::list_host_interfaces};

inline std::optional<PrivateRoomSummary> room_of(PrivateChat& service, const Uuid& id) {
  for (auto& room : list_private_rooms(service))
    if (room.id == id) return room;
  return std::nullopt;
}

class PrivateDevices {
 public:
  // Device i in namespace i, of account `handles[i]`, its LAN side started with `hooks`; empty
  // and `reason` set when namespaces cannot be made here.
  static std::unique_ptr<PrivateDevices> create(const std::vector<std::string>& handles,
                                                std::string& reason,
                                                const lan::LanServiceTestHooks& hooks = {}) {
    auto lan = lan::testing::NamespaceLan::create(static_cast<int>(handles.size()), reason);
    if (!lan) return nullptr;
    return std::unique_ptr<PrivateDevices>(new PrivateDevices(std::move(lan), handles, hooks));
  }
  // Every service has ended before the run time goes: one stopped with its tasks under way
  // would leave them, and the service they hold, stranded.
  ~PrivateDevices() {
    for (std::size_t i = 0; i < runtimes_.size(); ++i) stop(static_cast<int>(i));
  }

  lan::testing::NamespaceLan& lan() { return *lan_; }
  runtime::Runtime& runtime() { return rt_; }
  const User& user(int device) const { return users_.at(static_cast<std::size_t>(device)); }
  const pelnix::testing::StandInAccount& account(int device) const {
    return accounts_.at(static_cast<std::size_t>(device));
  }
  const Uuid& conversation() const { return conversation_; }
  pelnix::testing::FakeService& stand_in() { return stand_in_; }

  // Starts device `device`'s private chat with `key` (a fresh one by default); null on failure.
  std::shared_ptr<PrivateRuntime> start(int device, lan::SharedDeviceKey key = nullptr) {
    if (!key) key = *lan::generate_device_key();
    const auto credential = pelnix::testing::stand_in_credential(stand_in_, account(device), *key);
    const std::string prefix = stand_in_.url();
    auto started = lan_->in(device, [&]() -> std::shared_ptr<PrivateRuntime> {
      if (!lan::testing::in_test_namespace()) return nullptr;
      auto made =
          start_private_chat(deps_, std::vector<std::uint8_t>(prefix.begin(), prefix.end()),
                             user(device), key, credential, membership_, make_dismissed_rooms());
      EXPECT_TRUE(made) << made.error().describe();
      return made ? *made : nullptr;
    });
    runtimes_.at(static_cast<std::size_t>(device)) = started;
    return started;
  }
  // Ends device `device`'s private chat, in its namespace, as sign-out does; the caller holds no
  // other handle.
  void stop(int device) {
    auto held = std::move(runtimes_.at(static_cast<std::size_t>(device)));
    if (!held) return;
    lan_->in(device, [&] {
      lan::testing::run(rt_,
                        stop_private_chat(std::move(held), kCloseNormal, runtime::system_clock()));
      return 0;
    });
  }

 private:
  PrivateDevices(std::unique_ptr<lan::testing::NamespaceLan> lan,
                 const std::vector<std::string>& handles, const lan::LanServiceTestHooks& hooks)
      : lan_(std::move(lan)), rt_(2, 1), conversation_(Uuid::new_v4()), hooks_(hooks) {
    deps_ = lan_service_deps(rt_.executor());
    deps_.environment = &kNoVariables;
    deps_.start_lan = [this](const lan::Scope& scope,
                             const std::shared_ptr<const lan::LanIdentity>& identity,
                             std::vector<std::uint8_t> prefix, const Uuid& account) {
      return start_lan_side(rt_.executor(), scope, *identity, std::move(prefix), account, &hooks_);
    };
    std::vector<User> members;
    for (const auto& handle : handles) {
      accounts_.push_back(pelnix::testing::register_account(stand_in_, handle));
      users_.push_back(User{accounts_.back().id, handle});
    }
    membership_ = {{conversation_, users_}};
    runtimes_.resize(handles.size());
  }

  std::unique_ptr<lan::testing::NamespaceLan> lan_;
  pelnix::testing::FakeService stand_in_;
  runtime::Runtime rt_;
  ServiceDeps deps_;
  Uuid conversation_;
  lan::LanServiceTestHooks hooks_;
  std::vector<pelnix::testing::StandInAccount> accounts_;
  std::vector<User> users_;
  Conversations membership_;
  std::vector<std::shared_ptr<PrivateRuntime>> runtimes_;
};

// An open room of `host`'s, and its QR code, that each of `guests` has joined by the code; none
// on a failure, which the test is told of.
inline std::optional<records::PrivateCode> open_room_joined_by(
    PrivateDevices& devices, PrivateRuntime& host, const std::vector<PrivateRuntime*>& guests) {
  const auto room = start_private_room(*host.service, std::nullopt, {}, true, std::nullopt);
  EXPECT_TRUE(room) << room.error().describe();
  if (!room) return std::nullopt;
  auto code = private_qr_code(*host.service, *room);
  EXPECT_TRUE(code) << code.error().describe();
  if (!code) return std::nullopt;
  for (PrivateRuntime* guest : guests) {
    const auto joined =
        lan::testing::run(devices.runtime(), join_private_code(guest->service, *code));
    EXPECT_TRUE(joined) << joined.error().describe();
    if (!joined) return std::nullopt;
  }
  return *code;
}

}  // namespace pelnix::private_chat::testing
