/*
 * Gives a test a tmpfs of limited size, so that running out of space can be brought about on
 * demand. SmallDisk::mount first moves the process into a private mount namespace, then mounts
 * there; fill and free use up and give back space as statvfs reports it, and the destructor
 * detaches the mount.
 */
#include "tests/support/small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace pelnix::testing {

namespace {

bool write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The kernel judges a proc entry when it is written, so the buffer must go out before the
  // stream's state means anything.
  out.flush();
  return static_cast<bool>(out);
}

std::string enter_once() {
  // Read before unshare: inside a new user namespace the ids are unmapped, and the maps below need
  // the outer ones.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Root may have a mount namespace without a user namespace; anyone else needs both.
  if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) {
    // Linux refuses a new user namespace to a process with several threads, so this has to run
    // before a test starts any.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("no user and mount namespace for the test: ") + std::strerror(errno);
    (void)write_proc("/proc/self/setgroups", "deny");
    // An unprivileged gid_map is accepted only after setgroups is denied, hence the order. For uid
    // 1000 the line "0 1000 1" makes that one user root inside.
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "the user namespace's id maps could not be written";
  }
  // What is mounted here stays here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts could not be made private: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string enter_private_mounts() {
  // Entered once per process; later calls get the same answer, a failure included.
  static const std::string status = enter_once();
  return status;
}

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::filesystem::path& dir, std::uint64_t bytes,
                                            std::string* why) {
  if (std::string status = enter_private_mounts(); !status.empty()) {
    *why = status;
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = std::string("a tmpfs could not be mounted: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
}

SmallDisk::~SmallDisk() {
  (void)::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(const std::string& name, std::uint64_t leave) const {
  const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'x');
  // tmpfs hands out whole pages, so less than `leave` may remain: with 4096-byte pages, 20480
  // available and 10000 to leave, a new file gets 4096, 4096 and 2288 bytes, and 8192 remain.
  while (available() > leave) {
    const std::uint64_t room = available() - leave;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, block.size()));
    if (::write(fd, block.data(), n) <= 0) break;
  }
  ::close(fd);
}

void SmallDisk::free(const std::string& name) const {
  std::error_code ec;
  std::filesystem::remove(dir_ / name, ec);
}

std::uint64_t SmallDisk::available() const {
  struct statvfs st {};
  // A failure reads as a full disk, which also ends the loop in fill().
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace pelnix::testing
