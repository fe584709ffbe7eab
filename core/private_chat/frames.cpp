/*
 * Carries one `Wire` message over a stream as length-prefixed JSON and back, with both directions
 * holding to the same upper size limit.
 */
#include "core/private_chat/frames.hpp"

#include <array>
#include <string>
#include <vector>

namespace pelnix::private_chat {

// The message is taken by value and `body` lives in the coroutine frame, so the spans below stay
// valid while a write is suspended; `send` is only referenced and must outlive the call.
awaitable<Result<void>> write_private_frame(SendStream& send, records::Wire message) {
  const std::string body = records::wire_to_json(message);
  if (body.size() > kMaxFrameBody) co_return fail("Private frame too large.");
  const auto n = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes gives 0, 0, 1, 44.
  const std::array<std::uint8_t, 4> length{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::span<const std::uint8_t> length_bytes(length);
  Result<void> wrote = co_await send.write_all(length_bytes);
  if (!wrote) co_return wrote;
  const std::span<const std::uint8_t> body_bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                 body.size());
  wrote = co_await send.write_all(body_bytes);
  co_return wrote;
}

awaitable<Result<records::Wire>> read_private_frame(RecvStream& recv) {
  std::array<std::uint8_t, 4> length{};
  const std::span<std::uint8_t> length_bytes(length);
  PELNIX_CO_TRY_VOID(co_await recv.read_exact(length_bytes));
  // Each byte is widened before its shift, since a plain byte promotes to signed int and 128 or
  // more shifted by 24 would reach the sign bit.
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  // The peer picks this number, which could ask for almost 4 GiB; bytes 0, 0, 128, 0 make 32768,
  // the largest accepted.
  if (n == 0 || n > kMaxFrameBody) co_return fail("Invalid private frame size.");
  std::vector<std::uint8_t> body(n);
  const std::span<std::uint8_t> body_bytes(body);
  PELNIX_CO_TRY_VOID(co_await recv.read_exact(body_bytes));
  auto message = records::parse_wire(std::span<const std::uint8_t>(body));
  if (!message)
    co_return std::unexpected(std::move(message).error().context("Invalid private frame."));
  co_return std::move(*message);
}

}  // namespace pelnix::private_chat
