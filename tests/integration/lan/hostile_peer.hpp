#pragma once

// A device that holds a valid certificate of its account and follows no rule of ours beyond the
// frames themselves: it dials from an endpoint of its own in a namespace of a PrivateDevices LAN
// and writes what a test tells it, as fast as the test likes.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lan/identity/consent.hpp"
#include "core/lan/net/lan_socket.hpp"
#include "core/lan/quic/connect.hpp"
#include "core/private_chat/approval.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/runtime/task.hpp"
#include "tests/integration/lan/private_devices.hpp"

namespace pelnix::private_chat::testing {

// One connection of the hostile device, with the stream it opened.
struct HostileLink {
  lan::SharedConnection connection;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class HostilePeer {
 public:
  // Account `handle` of the stand-in service, dialing from namespace `device` of `devices`.
  HostilePeer(PrivateDevices& devices, int device, const std::string& handle)
      : devices_(devices), device_(device) {
    sign_up(handle);
    devices.lan().in(device, [&] {
      scope_ = *lan::lan_settings_from_env(kNoVariables);
      auto socket = *lan::LanSocket::bind(scope_, SocketAddress::v4({0, 0, 0, 0}, 0));
      endpoint_ = *lan::QuicEndpoint::create(devices.runtime().executor(), socket, nullptr);
      return 0;
    });
  }
  // Another account dialing from the same endpoint, so from the same address.
  HostilePeer(const HostilePeer& same_host, const std::string& handle)
      : devices_(same_host.devices_),
        device_(same_host.device_),
        scope_(same_host.scope_),
        endpoint_(same_host.endpoint_) {
    sign_up(handle);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;
  ~HostilePeer() {
    if (endpoint_.use_count() > 1) return;  // another account of the same host still dials
    devices_.lan().in(device_, [&] {
      endpoint_->close(0, {});
      endpoint_.reset();
      return 0;
    });
  }

  const User& user() const { return user_; }
  const lan::LanIdentity& identity() const { return *identity_; }

  // A connection to `account`'s device at `address` with its stream open.
  Result<HostileLink> dial(const SocketAddress& address, const Uuid& account) {
    return lan::testing::run(devices_.runtime(), [&]() -> awaitable<Result<HostileLink>> {
      PELNIX_CO_TRY_ASSIGN(connection,
                           co_await lan::connect_lan_peer(address, endpoint_, scope_, identity_,
                                                          lan::peer_host_name(account)));
      PELNIX_CO_TRY_ASSIGN(streams, co_await connection->open_bi());
      co_return HostileLink{connection, quic_send_stream(streams.send),
                            quic_recv_stream(streams.recv)};
    }());
  }
  Result<void> write(HostileLink& link, Wire frame) {
    return lan::testing::run(devices_.runtime(), write_private_frame(*link.send, std::move(frame)));
  }
  Result<Wire> read(HostileLink& link) {
    return lan::testing::run(devices_.runtime(), read_private_frame(*link.recv));
  }

  // Reads every frame that arrives on `link` until it fails, handing each to `seen`, on the run
  // time; the link's receiving half goes with it.
  void drain(HostileLink& link, std::function<void(const Wire&)> seen) {
    runtime::spawn(devices_.runtime().executor(),
                   read_until_failure(std::move(link.recv), std::move(seen)));
  }
  // Writes "say" frames on `link` as fast as the stream takes them until `stop` or a failure;
  // how many it wrote.
  std::uint64_t flood_texts(HostileLink& link, const std::atomic<bool>& stop) {
    return lan::testing::run(
        devices_.runtime(),
        [&]() -> awaitable<std::uint64_t> {
          std::uint64_t sent = 0;
          while (!stop) {
            // A named frame: g++ 12 frees a temporary in a co_await expression twice.
            Wire frame = records::WireSay{"flood " + std::to_string(sent)};
            const auto wrote = co_await write_private_frame(*link.send, std::move(frame));
            if (!wrote) break;
            ++sent;
          }
          co_return sent;
        }(),
        std::chrono::seconds(600));
  }

  // A nearby room of its own that invites `invited`.
  Room nearby_room(const Uuid& invited) const {
    return Room{Uuid::new_v4(), std::nullopt, user_.id, identity_->key_digest, {invited}, false};
  }
  // Joins the open room `room` of the host at `address` by its QR secret: scans, reads the
  // offer, approves it and reads the host's "joined".
  Result<HostileLink> join_open_room(const SocketAddress& address, const Uuid& host,
                                     const Uuid& room, const Uuid& secret) {
    auto link = PELNIX_TRY(dial(address, host));
    PELNIX_TRY(write(link, records::WireScan{room, secret}));
    const Wire offer = PELNIX_TRY(read(link));
    const auto* offered = std::get_if<records::WireOffer>(&offer);
    if (offered == nullptr) return fail("no offer");
    auto approval =
        PELNIX_TRY(lan::sign_consent(*identity_, approval_signing_bytes(offered->room)));
    PELNIX_TRY(write(link, records::WireDecision{std::move(approval)}));
    for (;;) {
      const Wire next = PELNIX_TRY(read(link));
      if (std::holds_alternative<records::WireJoined>(next)) return link;
    }
  }

 private:
  // Parameters, not captures: the coroutine outlives the call that starts it.
  static awaitable<void> read_until_failure(std::shared_ptr<RecvStream> recv,
                                            std::function<void(const Wire&)> seen) {
    for (;;) {
      auto frame = co_await read_private_frame(*recv);
      if (!frame) co_return;
      seen(*frame);
    }
  }

  // A new account of the stand-in service, and a device credential of it.
  void sign_up(const std::string& handle) {
    const auto account = pelnix::testing::register_account(devices_.stand_in(), handle);
    user_ = User{account.id, handle};
    const auto key = *lan::generate_device_key();
    identity_ = *lan::build_lan_tls_configs(
        account.id, key, pelnix::testing::stand_in_credential(devices_.stand_in(), account, *key));
  }

  PrivateDevices& devices_;
  int device_;
  User user_;
  std::shared_ptr<const lan::LanIdentity> identity_;
  lan::Scope scope_;
  std::shared_ptr<lan::QuicEndpoint> endpoint_;
};

// Device `device`'s private-chat endpoint on the namespace LAN.
inline SocketAddress endpoint_address(PrivateRuntime& runtime, int device) {
  return SocketAddress::v4({10, 77, 0, static_cast<std::uint8_t>(device + 1)},
                           runtime.service->lan()->endpoint()->local_address().port);
}

}  // namespace pelnix::private_chat::testing
