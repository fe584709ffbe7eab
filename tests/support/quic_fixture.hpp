#pragma once

// Two LAN devices in one process on loopback, each with its own endpoint, credential and
// thread pool. Loopback is never in the allowed LAN, so the sockets are given a scope check
// that lets loopback through.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "core/lan/net/lan_socket.hpp"
#include "core/lan/quic/connect.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/device_certificates.hpp"

namespace pelnix::lan::testing {

namespace asio = boost::asio;

// Runs `task` on the run time and waits for it, failing the test after `limit`.
template <class T>
T run(runtime::Runtime& rt, awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish in time";
    std::abort();
  }
  return future.get();
}

inline bool loopback(const SocketAddress& a) {
  return a.family == SocketAddress::Family::V4 && a.ip[0] == 127 && a.port != 0;
}

struct Device {
  Uuid account = Uuid::new_v4();
  SharedDeviceKey key = *generate_device_key();
  std::shared_ptr<const LanIdentity> identity;
  std::shared_ptr<LanSocket> socket;
  std::shared_ptr<QuicEndpoint> endpoint;

  Device(runtime::Runtime& rt, const pelnix::testing::TestAuthority& authority,
         QuicEndpointOptions options = {}) {
    auto built = build_lan_tls_configs(account, key, authority.credential(*key, account));
    EXPECT_TRUE(built) << built.error().describe();
    identity = *built;
    socket = *LanSocket::bind_for_test(loopback, SocketAddress::v4({127, 0, 0, 1}, 0));
    endpoint =
        *QuicEndpoint::create(rt.executor(), socket, build_quic_server_config(*identity), options);
  }
  ~Device() {
    if (endpoint) endpoint->close(0, {});
  }
  SocketAddress address() const { return endpoint->local_address(); }
};

// A frame: 4 bytes of length, most significant first, then the bytes.
inline awaitable<Result<void>> write_frame(QuicSendStream send, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> frame(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  co_return co_await send.write(frame);
}

inline awaitable<Result<void>> read_exactly(QuicRecvStream recv, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    PELNIX_CO_TRY_ASSIGN(n, co_await recv.read_some(out.subspan(got)));
    if (n == 0) co_return fail("end of stream");
    got += n;
  }
  co_return Result<void>{};
}

inline awaitable<Result<std::vector<std::uint8_t>>> read_frame(QuicRecvStream recv) {
  std::array<std::uint8_t, 4> head{};
  PELNIX_CO_TRY_VOID(co_await read_exactly(recv, head));
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | head[3];
  std::vector<std::uint8_t> body(n);
  PELNIX_CO_TRY_VOID(co_await read_exactly(recv, body));
  co_return body;
}

}  // namespace pelnix::lan::testing
