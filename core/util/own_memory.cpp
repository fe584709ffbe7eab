/*
 * Searches the process's own readable memory for a byte sequence given in hexadecimal and reports
 * where each copy lies. The bytes sought are decoded into a Scratch, the mappings are listed from
 * /proc/self/maps, and each is then read through /proc/self/mem in pieces. Only when something is
 * found are the threads' stack pointers read, to tie a copy to the stack it lies in. The search's
 * own two Scratch mappings are left out, since they hold the sequence themselves.
 */
#include "core/util/own_memory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/util/fd.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix {
namespace {

// A private anonymous mapping, wiped and unmapped when it goes.
class Scratch {
 public:
  // A mapping of its own has a known address range that the search can leave out; a heap block
  // would share its mapping with the data to be searched. The caller must check ok() before using
  // data().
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
  // Both ranges exclude their end, so a mapping that begins exactly where this one stops does not
  // count as overlapping.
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

// A thread of this process and where its stack pointer stood. /proc/self/task/<tid>/syscall
// gives it for a thread that waits in a system call ("running" for one that does not); a
// process may always read its own threads' entries.
struct ThreadAt {
  std::string name;
  long tid = 0;
  std::uintptr_t stack_pointer = 0;
};

std::vector<ThreadAt> waiting_threads() {
  std::vector<ThreadAt> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // A thread may end while the list is read. Its file then yields no fields, and the thread is
    // skipped by the count below.
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream syscall(dir + "/syscall");
    std::vector<std::string> fields{std::istream_iterator<std::string>(syscall), {}};
    // "number arg1 ... arg6 sp pc" while it waits in a call
    if (fields.size() != 9) continue;
    ThreadAt thread;
    thread.tid = std::strtol(entry->d_name, nullptr, 10);
    // Field 7 follows the call number and six arguments; base 16 accepts the leading "0x".
    thread.stack_pointer = std::strtoull(fields[7].c_str(), nullptr, 16);
    std::ifstream comm(dir + "/comm");
    std::getline(comm, thread.name);
    threads.push_back(std::move(thread));
  }
  ::closedir(tasks);
  return threads;
}

}  // namespace

std::string describe(const MemoryCopy& copy) {
  char address[32];
  std::snprintf(address, sizeof address, "0x%jx ", static_cast<std::uintmax_t>(copy.address));
  std::string out = address + copy.mapping;
  if (!copy.thread.empty()) out += ": the stack of " + copy.thread;
  return out;
}

Result<std::vector<MemoryCopy>> find_in_own_memory(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::unexpected(Error("not a hex string"));
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t needle_size = hex.size() / 2;
  // Rounded up to whole pages: with pages of 4096 bytes, a sequence of 32 bytes takes 4096 and one
  // of 5000 takes 8192.
  Scratch needle(((needle_size + page - 1) / page) * page);
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  // A full piece may be preceded by up to needle_size - 1 carried bytes, and needle.size() is at
  // least needle_size, so both fit.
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
  // The list is completed before any memory is searched, so mappings that appear during the search
  // do not change what is visited.
  std::vector<std::pair<std::pair<std::uintptr_t, std::uintptr_t>, std::string>> mappings;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long begin = 0, end = 0;
    char perms[5] = {};
    int consumed = 0;
    // %n is not counted in the result, so 3 means that all fields were read; `consumed` is then
    // where the rest of the line starts.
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
      // Reading through the file makes an inaccessible page an error return, where following a
      // pointer to it would raise a signal.
      const ssize_t got = ::pread(mem.get(), buffer.data() + carried, want, static_cast<off_t>(at));
      if (got <= 0) {
        // A page that cannot be read (a file mapping beyond its end): step over it.
        at += page;
        // The bytes before the gap do not adjoin those after it, and joining them could produce a
        // match that is not in memory.
        carried = 0;
        continue;
      }
      const std::size_t have = carried + static_cast<std::size_t>(got);
      const unsigned char* from = buffer.data();
      const unsigned char* last = buffer.data() + have;
      while (const void* hit = ::memmem(from, last - from, needle.data(), needle_size)) {
        const auto* spot = static_cast<const unsigned char*>(hit);
        // The buffer starts `carried` bytes before `at`: with `at` 0x5000, 15 bytes carried and a
        // hit at offset 10, the copy is at 0x4ffb.
        found.push_back({at - carried + (spot - buffer.data()), name, {}});
        from = spot + needle_size;
      }
      // At most needle_size - 1 bytes are kept, too few for a whole copy, and none that belong to
      // a hit. With 100 bytes held, a needle of 16 and the last hit at 80, the 4 bytes after it
      // are carried.
      carried = std::min(needle_size - 1, have - std::min<std::size_t>(have, from - buffer.data()));
      // After a short read the two ranges can overlap, which memcpy does not allow.
      std::memmove(buffer.data(), last - carried, carried);
      at += static_cast<std::size_t>(got);
    }
  }
  if (found.empty()) return found;
  // The stack pointers are sampled after the search, so they show where the threads stand now, not
  // when a copy was read.
  const std::vector<ThreadAt> threads = waiting_threads();
  for (MemoryCopy& copy : found) {
    for (const auto& [range, name] : mappings) {
      if (copy.address < range.first || copy.address >= range.second) continue;
      for (const ThreadAt& thread : threads) {
        // A thread is matched when its stack pointer lies in the same mapping as the copy.
        if (thread.stack_pointer < range.first || thread.stack_pointer >= range.second) continue;
        copy.thread = thread.name + " (tid " + std::to_string(thread.tid) + "), ";
        // The stack grows downwards, so bytes below the pointer are left from calls that have
        // returned. With the pointer at 0x7000, a copy at 0x6ff0 is reported as 16 bytes below.
        if (copy.address < thread.stack_pointer)
          copy.thread += std::to_string(thread.stack_pointer - copy.address) +
                         " bytes below its stack pointer";
        else
          copy.thread += std::to_string(copy.address - thread.stack_pointer) +
                         " bytes above its stack pointer, in a frame still live";
      }
    }
  }
  return found;
}

}  // namespace pelnix
