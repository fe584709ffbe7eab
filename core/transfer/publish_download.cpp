#include "core/transfer/publish_download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/util/fd.hpp"
#include "core/util/hex.hpp"
#include "core/util/sha256.hpp"
#include "core/util/without_replacing.hpp"

namespace pelnix::transfer {

namespace {

constexpr std::size_t kCopyBuffer = std::size_t{128} * 1024;

// Copies `from` into `to` through one buffer, hashing every block on the way: whether the copy
// holds the bytes `expected_sha256` names, or the system's error when a read or write fails.
Result<bool> copy_verified(int from, int to, std::string_view expected_sha256) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    std::span<const std::uint8_t> block(buffer.data(), static_cast<std::size_t>(n));
    hash.update(block);
    if (!write_all(to, block.data(), block.size())) return std::unexpected(system_error(errno));
  }
  Sha256Digest digest = hash.finish();
  return to_hex(digest) == expected_sha256;
}

// The rights a file created with 0666 gets under the process's umask. The umask can only be read
// without changing it through /proc; where that fails the copy stays owner-only.
std::optional<mode_t> new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    unsigned long mask = 0;
    const char* first = line.data() + 6;
    while (*first == ' ' || *first == '\t') ++first;
    auto [end, ec] = std::from_chars(first, line.data() + line.size(), mask, 8);
    if (ec != std::errc() || end == first) return std::nullopt;
    return static_cast<mode_t>(0666 & ~mask);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path publish_copy_path(const std::filesystem::path& destination,
                                        const Uuid& attachment) {
  return destination.parent_path() / (".pelnix-download-" + attachment.to_string() + ".tmp");
}

void remove_publish_copy(const std::filesystem::path& destination, const Uuid& attachment) {
  // Publishing only ever writes beside an absolute destination; anything else names no folder.
  if (destination.is_absolute()) ::unlink(publish_copy_path(destination, attachment).c_str());
}

Result<bool> publish_download(const std::filesystem::path& destination,
                              const std::filesystem::path& partial,
                              std::string_view expected_sha256, const Uuid& attachment) {
  const std::filesystem::path folder = destination.parent_path();
  if (folder.empty() || destination.filename().empty()) return fail("Choose a save folder");

  // Only one worker of a transfer runs at a time, and each run first removes what an earlier
  // one left here; a copy found now is someone else's doing and is not opened.
  const std::filesystem::path temp_path = publish_copy_path(destination, attachment);
  Fd temp(::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (temp.get() < 0)
    return std::unexpected(system_error(errno).context("Could not write to the save folder"));
  auto abandon = [&](Error e) -> Result<bool> {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(e));
  };

  Fd source(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return abandon(system_error(errno));
  Result<bool> verified = copy_verified(source.get(), temp.get(), expected_sha256);
  if (!verified) return abandon(std::move(verified).error());
  if (!*verified) {
    ::unlink(temp_path.c_str());
    return false;
  }
  if (::fsync(temp.get()) != 0) return abandon(system_error(errno));

  if (Result<> moved = move_without_replacing(temp_path, destination); !moved)
    return abandon(std::move(moved).error().context(
        "Could not publish the download. Choose an unused filename."));
  // Widened only under its final name, so that no copy left by a kill is readable by others.
  if (std::optional<mode_t> mode = new_file_mode()) ::fchmod(temp.get(), *mode);
  temp.close();  // the data is on disk already
  // The new name is durable once the folder's entry is on disk.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

Result<> check_save_destination(const std::filesystem::path& destination) {
  // Absolute, and ending in a name: trailing separators and "." components do not count, and
  // neither a root nor ".." is a name.
  std::filesystem::path last;
  for (const auto& part : destination.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!destination.is_absolute() || last.empty() || last == "..")
    return fail("Choose an absolute save path");
  // Whatever is there, a dangling symbolic link included, is in the way.
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0)
    return fail("That file already exists. Choose another filename.");
  if (errno == ENOENT) return {};
  return std::unexpected(
      Error(std::strerror(errno)).context("Could not check the save destination"));
}

}  // namespace pelnix::transfer
