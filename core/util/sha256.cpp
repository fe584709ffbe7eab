/*
 * Keeps nettle's SHA-256 context behind a pointer, so that users of the header need no nettle
 * include; the one-shot functions run the same update and finish steps on a local object.
 */
#include "core/util/sha256.hpp"

#include <nettle/sha2.h>

#include "core/util/hex.hpp"

namespace pelnix {

struct Sha256::State {
  sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sha256_init(&state_->ctx);
}
// Defined here because destroying the unique_ptr needs State to be complete, which it is not in
// the header.
Sha256::~Sha256() = default;
// A moved-from object holds a null state_: assign another to it before calling update or finish
// again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  sha256_update(&state_->ctx, data.size(), data.data());
}

void Sha256::update(std::string_view text) {
  sha256_update(&state_->ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  sha256_digest(&state_->ctx, out.size(), out.data());  // nettle re-initialises the context
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view text) {
  Sha256 h;
  h.update(text);
  return to_hex(h.finish());
}

}  // namespace pelnix
