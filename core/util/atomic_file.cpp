/*
 * Replaces a file's content by writing a temporary file in the target's own directory and renaming
 * it over the target, and reads files back with a limit on size. Each step of the replacement must
 * succeed before the next: write, flush, close, rename. A failure before the rename takes effect
 * leaves the target untouched. Errors on the writing side carry a FileReplaceFailure with the
 * stage and errno; the reading functions return plain errors instead.
 */
#include "core/util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/util/random.hpp"

namespace pelnix {
namespace {

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;

Error io_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(what + " " + path.string() + ": " + std::strerror(err));
}

// Both forms carry the same typed cause, so a caller can recognise a full disk by its errno
// although the text then leaves out the step and the path.
Error replace_error(FileReplaceFailure::Stage stage, const std::string& what,
                    const std::filesystem::path& path, int err) {
  // A full disk is the whole story; the name of a temporary file tells a reader nothing.
  if (err == ENOSPC) return Error::with_cause(FileReplaceFailure{stage, err}, std::strerror(err));
  return Error::with_cause(FileReplaceFailure{stage, err},
                           what + " " + path.string() + ": " + std::strerror(err));
}

bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may accept fewer bytes than asked: if 4 of 10 are taken, the remaining 6 go into the
    // next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<TempFile> create_temp_file(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path temp;
  // Only a name that is already taken leads to another attempt. Any other errno, such as a missing
  // directory, would fail the same way again and is returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = dir / (std::string(kTempPrefix) + random_alphanumeric(kTempRandomChars));
    // O_EXCL also refuses a symbolic link under that name, so the open cannot be led to another
    // file. The process umask may still narrow `mode`.
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{fd, temp};
    if (errno != EEXIST)
      return std::unexpected(
          replace_error(FileReplaceFailure::Stage::Create, "could not create", temp, errno));
  }
  return std::unexpected(
      replace_error(FileReplaceFailure::Stage::Create, "could not create", temp, EEXIST));
}

// The length is checked first, then each character after the prefix: ".tmpa1B2c3" passes, while
// ".tmp-12345" has the right length but fails on the hyphen.
bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix))
    return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Result<> write_file_atomic(const std::filesystem::path& target, std::span<const char> bytes,
                           unsigned mode) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "settings.json" has no parent path. The working directory is then the
  // right place, since a rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  TempFile created = PELNIX_TRY(create_temp_file(dir, mode));
  const int fd = created.fd;
  const std::filesystem::path& temp = created.path;

  // Meant for failures while `fd` is still open. errno is saved first because close and unlink may
  // overwrite it.
  auto abandon = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(replace_error(FileReplaceFailure::Stage::Write, what, temp, err));
  };
  if (!write_all(fd, bytes)) return abandon("could not write");
  // Flushing must come before the rename; otherwise a crash could leave the target's name on a
  // file whose data never reached the disk.
  if (::fsync(fd) != 0) return abandon("could not flush");
  // This failure does not go through `abandon`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(
        replace_error(FileReplaceFailure::Stage::Write, "could not close", temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(
        replace_error(FileReplaceFailure::Stage::Replace, "could not replace", target, err));
  }
  // The rename is durable only once the directory entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so a directory that cannot be opened or flushed does
  // not turn the result into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t limit) {
  // O_NONBLOCK: a FIFO put in the file's place must not make the open wait for a writer, and
  // only a regular file is read at all (a FIFO, a device or a folder is refused).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_error("could not open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(io_error("could not open", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("could not open " + path.string() + ": not a regular file"));
  }
  std::string out;
  char buf[65536];
  // With a limit of 100000 the first read asks for 65536 bytes and, if it gets them all, the next
  // for 34464. A limit of 0 gives an empty string without reading.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error("could not read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_whole_file_if_exists(const std::filesystem::path& path,
                                                             std::size_t cap) {
  // The one extra byte tells a file of exactly `cap` bytes, which is accepted, from a longer one.
  auto content = read_file_if_exists(path, cap + 1);
  if (content && *content && (*content)->size() > cap)
    return std::unexpected(io_error("could not read", path, EFBIG));
  return content;
}

}  // namespace pelnix
