/*
 * Fits a QUIC connection and its streams to the interfaces the sessions use, mostly by forwarding
 * calls. It adds two things: partial reads are joined until a buffer is full, and an error caused
 * by the connection's close becomes a stream failure with the close code and the bytes received so
 * far. The wrapper classes are private to this code, so callers get them through the three
 * factories at the end.
 */
#include "core/private_chat/quic_stream.hpp"

namespace pelnix::private_chat {

namespace {

// A failure of the connection becomes a closed connection with its application code, so that
// a session tells a peer's shut-down (code 1) from an ordinary end as it does on any stream.
Error with_stream_cause(Error error, std::size_t received) {
  if (const auto* closed = error.find<lan::ConnectionClosed>()) {
    // Transport codes are numbered apart from application codes: a transport code 1 passed on as
    // it is would look like a peer's shut-down, so it counts as a normal close.
    const std::uint64_t code = closed->application ? closed->code : kCloseNormal;
    return stream_error({StreamFailure::Kind::ConnectionClosed, received, code})
        .context(error.message());
  }
  return error;
}

class QuicPrivateConnection final : public PrivateConnection {
 public:
  explicit QuicPrivateConnection(lan::SharedConnection c) : connection_(std::move(c)) {}
  std::vector<std::vector<std::uint8_t>> peer_certificates() const override {
    return connection_->peer_certificates();
  }
  void close(std::uint64_t code) override { connection_->close(code, ""); }
  std::uint64_t token() const override { return connection_->token(); }
  bool is_closed() const override { return connection_->is_closed(); }
  std::optional<SocketAddress> peer_address() const override {
    return connection_->remote_address();
  }
  awaitable<void> wait_closed() override { (void)co_await connection_->closed(); }
  bool peer_shut_down() const override {
    // A close by this side with the same code does not count, nor does a transport close; without
    // a close reason the answer is false.
    const auto reason = connection_->close_reason();
    const auto* closed = reason ? reason->find<lan::ConnectionClosed>() : nullptr;
    return closed != nullptr && closed->by == lan::ConnectionClosed::By::Peer &&
           closed->application && closed->code == kCloseShutDown;
  }

 private:
  lan::SharedConnection connection_;
};

class QuicSend final : public SendStream {
 public:
  explicit QuicSend(lan::QuicSendStream s) : stream_(std::move(s)) {}
  // The span does not own its bytes, so the caller keeps them valid until the awaited write ends.
  awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    Result<void> wrote = co_await stream_.write(bytes);
    if (!wrote) co_return std::unexpected(with_stream_cause(std::move(wrote).error(), 0));
    co_return wrote;
  }
  Result<void> finish() override { return stream_.finish(); }
  awaitable<void> wait_taken() override { return stream_.wait_taken(); }
  std::uint64_t written() const override { return stream_.written(); }
  std::uint64_t acknowledged() const override { return stream_.acknowledged(); }
  awaitable<bool> wait_acknowledged(std::uint64_t end) override {
    return stream_.wait_acknowledged(end);
  }

 private:
  lan::QuicSendStream stream_;
};

class QuicRecv final : public RecvStream {
 public:
  explicit QuicRecv(lan::QuicRecvStream s) : stream_(std::move(s)) {}
  // Repeats partial reads until `out` is full: for 10 bytes, 4 may arrive first and 6 next. An
  // empty `out` succeeds without touching the stream.
  awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      const auto rest = out.subspan(filled);
      Result<std::size_t> got = co_await stream_.read_some(rest);
      if (!got) co_return std::unexpected(with_stream_cause(std::move(got).error(), filled));
      // Zero bytes for a non-empty buffer mean the end of the stream; without this check the loop
      // would never finish. `filled` tells an end before the first byte (0) from one in the
      // middle.
      if (*got == 0)
        co_return std::unexpected(stream_error({StreamFailure::Kind::Finished, filled, 0}));
      filled += *got;
    }
    co_return Result<void>{};
  }

 private:
  lan::QuicRecvStream stream_;
};

}  // namespace

// Shared, because a room's entry keeps the connection as `link`; each stream below has one owner.
std::shared_ptr<PrivateConnection> quic_private_connection(lan::SharedConnection connection) {
  return std::make_shared<QuicPrivateConnection>(std::move(connection));
}

std::unique_ptr<SendStream> quic_send_stream(lan::QuicSendStream stream) {
  return std::make_unique<QuicSend>(std::move(stream));
}

std::unique_ptr<RecvStream> quic_recv_stream(lan::QuicRecvStream stream) {
  return std::make_unique<QuicRecv>(std::move(stream));
}

}  // namespace pelnix::private_chat
