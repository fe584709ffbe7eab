#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace pelnix::platform {

namespace {

// The files this process holds locks on, by device and inode: flock cannot say who the other
// holder is, and a caller may wait for a holder of its own process but not for another process.
struct HeldFiles {
  std::mutex mutex;
  // A multiset: a new holder may take the lock between a release and its entry's removal.
  std::multiset<std::pair<std::uint64_t, std::uint64_t>> files;
};

HeldFiles& held_files() {
  static HeldFiles held;
  return held;
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return FileLock(fd, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

std::error_code FileLock::try_acquire() {
  if (locked_) return {};
  // flock locks belong to the open file description, so a second open in this process conflicts.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
    return std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, std::generic_category());
  locked_ = true;
  auto& held = held_files();
  std::lock_guard guard(held.mutex);
  held.files.insert({device_, inode_});
  return {};
}

bool FileLock::held_by_this_process() const {
  if (locked_) return false;
  auto& held = held_files();
  std::lock_guard guard(held.mutex);
  return held.files.contains({device_, inode_});
}

std::expected<FileLock, std::error_code> FileLock::try_lock(const std::filesystem::path& path) {
  auto lock = open(path);
  if (!lock) return lock;
  if (auto err = lock->try_acquire()) return std::unexpected(err);
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)),
      device_(other.device_),
      inode_(other.inode_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void FileLock::release() {
  // Closing the descriptor releases the lock. The entry goes only afterwards, so that nobody
  // who finds the lock taken misses that its holder is this process.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!std::exchange(locked_, false)) return;
  auto& held = held_files();
  std::lock_guard guard(held.mutex);
  held.files.erase(held.files.find({device_, inode_}));
}

FileLock::~FileLock() {
  release();
}

}  // namespace pelnix::platform
