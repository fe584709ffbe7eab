// Seals and opens a few bytes under the per-user key, for the Secret Service suite; prints
// "sealed and opened" or "failed".
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/data_protection.hpp"

int main() {
  constexpr std::string_view text = "probe";
  const std::uint8_t entropy[] = {'e'};
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
  auto sealed = pelnix::platform::protect_bytes(data, entropy, true);
  if (!sealed) return std::puts("failed"), 1;
  auto opened = pelnix::platform::protect_bytes(*sealed, entropy, false);
  if (!opened ||
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) != text)
    return std::puts("failed"), 1;
  std::puts("sealed and opened");
  return 0;
}
