/*
 * Draws key-grade random bytes from GnuTLS and maps them to letters and digits, taking bytes in
 * batches of 64 and discarding those that would skew the result.
 */
#include "core/util/random.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

namespace pelnix {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()) != 0) std::abort();
}

std::string random_alphanumeric(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  std::string out;
  out.reserve(count);
  std::uint8_t buf[64];
  while (out.size() < count) {
    random_bytes(buf);
    for (std::uint8_t b : buf) {
      // Rejection sampling keeps the draw uniform: 248 is the largest multiple of 62 below 256.
      if (b >= 248) continue;
      // Bytes 0 to 247 reach each of the 62 characters exactly four times; byte 65, for example,
      // gives 65 % 62 = 3, so 'D'.
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace pelnix
