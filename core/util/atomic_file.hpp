#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace pelnix {

// The cause that a failed write_file_atomic carries: which step failed, and its errno.
struct FileReplaceFailure {
  enum class Stage { Create, Write, Replace } stage;
  int error = 0;
};
// A new file ".tmp" + six random characters in `dir`, created exclusively (never an existing
// file) with `mode` and open for reading and writing; the caller closes `fd` and removes or renames
// `path`.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<TempFile> create_temp_file(const std::filesystem::path& dir, unsigned mode);
// Whether `name` is one create_temp_file gives. In a folder that only this program writes (the
// profile's), such a file belongs to a write or a staging that a killed process never finished.
bool is_temp_file_name(std::string_view name);

// Writes `bytes` to a new file ".tmp" + six random characters beside `target`, flushes it to
// disk, then renames it over `target`, so a reader sees either the old or the new content whole.
// The new file is created with `mode` (owner-only by default). A failure carries a
// FileReplaceFailure; the temporary file is gone by then.
Result<> write_file_atomic(const std::filesystem::path& target, std::span<const char> bytes,
                           unsigned mode = 0600);
inline Result<> write_file_atomic(const std::filesystem::path& target, const std::string& text,
                                  unsigned mode = 0600) {
  return write_file_atomic(target, std::span<const char>(text.data(), text.size()), mode);
}

// The content of `path`, at most `limit` bytes of it whatever the file's size; nullopt when the
// file does not exist (nothing stored yet).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t limit = SIZE_MAX);

// A file of our own settings, which is a few kilobytes by construction.
inline constexpr std::size_t kSettingsFileCap = std::size_t{1024} * 1024;

// As read_file_if_exists, for a file that is read whole: one longer than `cap` bytes (a stray
// copy, a damaged disk) fails as a file that cannot be read would, after at most `cap` + 1 bytes
// have been read.
Result<std::optional<std::string>> read_whole_file_if_exists(const std::filesystem::path& path,
                                                             std::size_t cap = kSettingsFileCap);

}  // namespace pelnix
