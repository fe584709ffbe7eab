#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pelnix {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256, for files hashed while they stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text);
  Sha256Digest finish();  // resets the state for reuse

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
// Lower-case hexadecimal digest of the text's bytes.
std::string sha256_hex(std::string_view text);

}  // namespace pelnix
