#pragma once

// A file descriptor that closes itself, and the plain-POSIX helpers the file code shares.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/util/error.hpp"

namespace pelnix {

// The cause of an error that came of a write with no room left (ENOSPC, "No space left on
// device"): the file system that holds the file is full. Found with `error.find<DiskFull>()`
// under whatever sentences callers put around it.
struct DiskFull {};

// The operating system's own text for `err`.
inline Error system_error(int err) {
  if (err == ENOSPC) return Error::with_cause(DiskFull{}, std::strerror(err));
  return Error(std::strerror(err));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the failure the destructor would swallow.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// One read, retried when a signal interrupts it: the count, 0 at the end, -1 with errno.
inline ssize_t read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all of `data`, retrying short writes and interruptions; false with errno set on failure.
inline bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all of `data` at `offset`, leaving the file position alone; false on a failure (with
// errno set) or a write that makes no progress.
inline bool pwrite_all(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pelnix
