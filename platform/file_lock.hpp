#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace pelnix::platform {

// An exclusive advisory lock on a file, taken without waiting. It is an open-file-description
// lock, so a second attempt in the same process fails too (a classic POSIX record lock would
// quietly succeed there). The lock lasts as long as the object.
class FileLock {
 public:
  // Creates the file when missing. Fails with std::errc::resource_unavailable_try_again when
  // another holder has it.
  static std::expected<FileLock, std::error_code> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pelnix::platform
