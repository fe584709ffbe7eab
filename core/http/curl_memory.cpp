#include "core/http/curl_memory.hpp"

#include <curl/curl.h>
#include <gnutls/gnutls.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/util/secure_zero.hpp"

namespace pelnix::http::detail {
namespace {

// curl's blocks hold what went over the wire: request heads with their bearer token or API key,
// bodies with a password, answers with a fresh token. Each is wiped, to its usable end, before it
// goes back to the heap.
void wiping_free(void* block) {
  if (block == nullptr) return;
  secure_zero(block, malloc_usable_size(block));
  std::free(block);
}

// A block that still fits stays where it is; one that grows moves, and the old one is wiped.
// (realloc itself would hand the old block, or the tail cut from it, back as it is.)
void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t usable = malloc_usable_size(block);
  if (size != 0 && size <= usable) return block;
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, usable));
  wiping_free(block);
  return moved;
}

char* duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GnuTLS, curl's TLS library, allocates with malloc and frees and grows its blocks through
    // these two exported variables: its record buffers hold the plaintext of what was sent and
    // received. (Its own functions for setting them are gone; the variables are what it calls.)
    gnutls_free = wiping_free;
    gnutls_realloc = wiping_realloc;
    // When a program has initialised curl already (a test watching its blocks), curl keeps that
    // program's functions and only counts this call.
    curl_global_init_mem(
        CURL_GLOBAL_DEFAULT, [](std::size_t size) { return std::malloc(size); }, wiping_free,
        wiping_realloc, duplicate,
        [](std::size_t count, std::size_t size) { return std::calloc(count, size); });
  });
}

}  // namespace pelnix::http::detail
