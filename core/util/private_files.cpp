#include "core/util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelnix {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Takes the group's and others' rights away, keeping the owner's as they are.
std::error_code narrow(const std::filesystem::path& path, const struct stat& st) {
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return last_error();
  return {};
}

std::error_code create_folders(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::error_code() : make_error_code(std::errc::not_a_directory);
  if (errno != ENOENT) return last_error();
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto ec = create_folders(dir.parent_path())) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& dir) {
  if (auto ec = create_folders(dir)) return ec;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (auto ec = narrow(dir, st)) return ec;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto& path = entry.path();
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode)) continue;
    if (auto narrowed = narrow(path, st)) return narrowed;
  }
  return ec;
}

std::error_code make_private_file(const std::filesystem::path& file) {
  // Path calls only, never a descriptor of an existing file: closing any descriptor of a file
  // drops every POSIX lock this process holds on it, SQLite's included.
  struct stat st {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::lstat(file.c_str(), &st) == 0)
      return S_ISREG(st.st_mode) ? narrow(file, st) : std::error_code();
    if (errno != ENOENT) return last_error();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return ::close(fd) == 0 ? std::error_code() : last_error();
    if (errno != EEXIST) return last_error();
  }
  return {};
}

}  // namespace pelnix
