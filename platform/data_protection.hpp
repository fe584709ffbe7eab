#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace pelnix::platform {

// Seals secrets at rest (the saved sign-in, AI keys) for the current user. The sealed form is
// nonce (12 bytes) || ciphertext || tag (16 bytes) under AES-256-GCM, with the caller's fixed
// entropy text as associated data, so another entropy, another user's key or any changed byte
// fails to open.
//
// The per-user key is a random 256-bit key kept in the Secret Service when one answers, otherwise
// in a 0600 file "data-protection.key" under $XDG_CONFIG_HOME/pelnix (or ~/.config/pelnix). It is
// fetched once per process, on first use.
enum class ProtectionError { Failed };

using ProtectionKey = std::array<std::uint8_t, 32>;

// protect = true seals `data`; false opens sealed bytes. Every plaintext buffer this function
// makes of its own is zeroed before release; the caller zeroes what it is given back.
std::expected<std::vector<std::uint8_t>, ProtectionError> protect_bytes(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy, bool protect);

// The same under an explicit key, for the per-user path above and for tests of a foreign key.
std::expected<std::vector<std::uint8_t>, ProtectionError> protect_bytes_with_key(
    const ProtectionKey& key, std::span<const std::uint8_t> data,
    std::span<const std::uint8_t> entropy, bool protect);

}  // namespace pelnix::platform
