#pragma once

// An in-memory connection pair with its one bidirectional stream: the private-chat transport
// seam without sockets. Bytes written on one side arrive on the other in order, optionally in
// pieces of a chosen size with a hand-over to other tasks between them; either direction can be
// finished or reset and the connection closed with a code, as QUIC allows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/private_chat/stream.hpp"

namespace pelnix::testing {

struct MemoryLinkState;

class MemoryConnection final : public private_chat::PrivateConnection {
 public:
  MemoryConnection(std::shared_ptr<MemoryLinkState> link, int side);

  std::vector<std::vector<std::uint8_t>> peer_certificates() const override;
  void close(std::uint64_t code) override;
  std::uint64_t token() const override;
  private_chat::awaitable<void> wait_closed() override;
  bool peer_shut_down() const override;
  bool is_closed() const override;
  std::optional<SocketAddress> peer_address() const override { return std::nullopt; }

  // This side's halves of the stream; each can be taken once.
  std::unique_ptr<private_chat::SendStream> take_send();
  std::unique_ptr<private_chat::RecvStream> take_recv();

  // The close code once either side closed the connection.
  std::optional<std::uint64_t> close_code() const;
  // Resets this side's sending direction: the peer's reads fail.
  void reset_send(std::uint64_t code);
  // Writes from now on are delivered in pieces of `bytes` (0: whole).
  void set_write_chunk(std::size_t bytes);
  // Bytes that arrived for this side and were not read yet.
  std::size_t unread() const;
  // The size of every write this side made, in order.
  std::vector<std::size_t> writes() const;
  // Whether this side finished its sending direction.
  bool send_finished() const;
  // Tells the peer's writer that this side will read no more, as QUIC's STOP_SENDING does.
  void stop_reading();

 private:
  std::shared_ptr<MemoryLinkState> link_;
  int side_;
};

struct MemoryLink {
  std::shared_ptr<MemoryConnection> dialer;
  std::shared_ptr<MemoryConnection> acceptor;
};

// `dialer_certificates` are what the dialing side presents, so the acceptor's
// peer_certificates(), and the other way round.
MemoryLink make_memory_link(std::vector<std::vector<std::uint8_t>> dialer_certificates,
                            std::vector<std::vector<std::uint8_t>> acceptor_certificates);

}  // namespace pelnix::testing
