#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace pelnix {

// A 128-bit identifier; written as 36 lower-case characters with hyphens.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  std::string to_string() const;  // 8-4-4-4-12, lower case
  std::string to_simple() const;  // 32 lower-case hexadecimal digits
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace pelnix
