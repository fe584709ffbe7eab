#include "core/util/own_memory.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/util/fd.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix {
namespace {

// A private anonymous mapping, wiped and unmapped when it goes.
class Scratch {
 public:
  explicit Scratch(std::size_t size)
      : size_(size),
        data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Scratch() {
    if (!ok()) return;
    secure_zero(data_, size_);
    ::munmap(data_, size_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return data_ != MAP_FAILED; }
  unsigned char* data() const { return static_cast<unsigned char*>(data_); }
  std::size_t size() const { return size_; }
  bool holds(std::uintptr_t begin, std::uintptr_t end) const {
    auto own = reinterpret_cast<std::uintptr_t>(data_);
    return begin < own + size_ && own < end;
  }

 private:
  std::size_t size_;
  void* data_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool sanitizer_shadow(std::uintptr_t begin, std::uintptr_t end) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow and its gap on x86-64 Linux; nothing of the program lies there.
  constexpr std::uintptr_t kShadowBegin = 0x00007fff8000;
  constexpr std::uintptr_t kShadowEnd = 0x10007fff8000;
  return begin >= kShadowBegin && end <= kShadowEnd;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

}  // namespace

Result<std::vector<MemoryCopy>> find_in_own_memory(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::unexpected(Error("not a hex string"));
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t needle_size = hex.size() / 2;
  Scratch needle(((needle_size + page - 1) / page) * page);
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  Scratch buffer(kChunk + needle.size());
  if (!needle.ok() || !buffer.ok()) return std::unexpected(Error("no memory for the search"));
  for (std::size_t i = 0; i < needle_size; ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(Error("not a hex string"));
    needle.data()[i] = static_cast<unsigned char>(high * 16 + low);
  }

  std::ifstream maps("/proc/self/maps");
  Fd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (!maps || mem.get() < 0) return std::unexpected(Error("cannot read /proc/self/mem"));
  std::vector<std::pair<std::pair<std::uintptr_t, std::uintptr_t>, std::string>> mappings;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long begin = 0, end = 0;
    char perms[5] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %n", &begin, &end, perms, &consumed) < 3) continue;
    if (perms[0] != 'r') continue;
    std::string rest = line.substr(static_cast<std::size_t>(consumed));
    if (rest.find("[vvar]") != std::string::npos || rest.find("[vsyscall]") != std::string::npos)
      continue;
    if (sanitizer_shadow(begin, end) || needle.holds(begin, end) || buffer.holds(begin, end))
      continue;
    mappings.push_back({{begin, end}, std::string(perms) + " " + rest});
  }

  std::vector<MemoryCopy> found;
  for (const auto& [range, name] : mappings) {
    // `carried` bytes from the end of the last piece lead the next, so that a copy across the
    // boundary is found; one wholly inside them was counted already.
    std::size_t carried = 0;
    for (std::uintptr_t at = range.first; at < range.second;) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk, range.second - at);
      const ssize_t got = ::pread(mem.get(), buffer.data() + carried, want, static_cast<off_t>(at));
      if (got <= 0) {
        // A page that cannot be read (a file mapping beyond its end): step over it.
        at += page;
        carried = 0;
        continue;
      }
      const std::size_t have = carried + static_cast<std::size_t>(got);
      const unsigned char* from = buffer.data();
      const unsigned char* last = buffer.data() + have;
      while (const void* hit = ::memmem(from, last - from, needle.data(), needle_size)) {
        const auto* spot = static_cast<const unsigned char*>(hit);
        found.push_back({at - carried + (spot - buffer.data()), name});
        from = spot + needle_size;
      }
      carried = std::min(needle_size - 1, have - std::min<std::size_t>(have, from - buffer.data()));
      std::memmove(buffer.data(), last - carried, carried);
      at += static_cast<std::size_t>(got);
    }
  }
  return found;
}

}  // namespace pelnix
