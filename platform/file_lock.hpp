#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace pelnix::platform {

// An exclusive advisory lock on a file, taken without waiting. It is an open-file-description
// lock, so a second attempt in the same process fails too (a classic POSIX record lock would
// quietly succeed there). The lock lasts as long as the object.
class FileLock {
 public:
  // Opens the file and takes the lock. Creates the file when missing. Fails with
  // std::errc::resource_unavailable_try_again when another holder has it.
  static std::expected<FileLock, std::error_code> try_lock(const std::filesystem::path& path);

  // The two steps of try_lock apart, for a caller that tells a failure to open the file from a
  // failure to lock it, or tries the lock again: opens (creating when missing) without locking.
  static std::expected<FileLock, std::error_code> open(const std::filesystem::path& path);
  // Takes the lock without waiting; nothing is changed on failure.
  std::error_code try_acquire();
  bool locked() const { return locked_; }
  // Whether another FileLock of this process holds the lock on this same file.
  bool held_by_this_process() const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(int fd, std::uint64_t device, std::uint64_t inode)
      : fd_(fd), device_(device), inode_(inode) {}
  void release();

  int fd_ = -1;
  bool locked_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace pelnix::platform
