#pragma once

// The frame loop of one private-chat connection: reads and applies the peer's frames, writes
// the frames queued for the peer, and notices when the connection goes away. The host applies
// the rules for frames of a guest, the guest the rules for frames of its host.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/private_chat/private_chat.hpp"

namespace pelnix::private_chat {

// The writer waits at most this long for the peer to take the end of the stream.
inline constexpr auto kFinalTakeWait = std::chrono::seconds(1);

struct HostLoop {
  std::shared_ptr<PrivateChat> service;
  Uuid room;
  lan::KeyDigest peer_device{};
  std::uint64_t token = 0;
  Uuid peer_account;
  std::optional<Uuid> qr_secret;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  FrameReceiver queue;
  std::shared_ptr<PrivateConnection> connection;
  std::shared_ptr<WatchedTexts> watched;  // the host's own texts in this connection's queue
};

struct GuestLoop {
  std::shared_ptr<PrivateChat> service;
  Uuid room;
  Uuid connection_id;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  FrameReceiver queue;
  std::shared_ptr<PrivateConnection> connection;
};

// Each returns once the first of reader, writer and connection watcher has ended: with the
// reader's failure, or with none after the writer's orderly end or the connection's close. The
// streams and the queue are released when it returns. The host's loop confirms each of its own
// texts that the guest's side acknowledged, also those acknowledged just before the end, and
// relays the host's texts that the room's links held back (`relay_held_texts`).
awaitable<Result<void>> run_host_loop(HostLoop loop);
awaitable<Result<void>> run_guest_loop(GuestLoop loop);

}  // namespace pelnix::private_chat
