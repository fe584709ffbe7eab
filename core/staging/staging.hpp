#pragma once

// Copies what the user shares into the account's own transfers folder before it is uploaded, so
// the upload reads a private file that cannot change under it, and the record announced to the
// service carries the exact size and digest of the bytes that will be sent. A folder is packed
// into one stored ZIP archive. Everything here blocks on file input and output: callers run it
// on the blocking pool, one staging of an account at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::staging {

// Limits of one staging: the folder walk stops at the first entry past them.
inline constexpr std::size_t kMaxFolderEntries = 4096;
inline constexpr std::size_t kMaxFolderPathBytes = 1024;

// Stages the picked or dropped file or folder `source` at `destination` (the upload's partial
// file, which must not exist yet). Only regular files and directories are staged; a link, a
// special file, or a folder holding either is refused without being opened for reading. On any
// failure nothing is left in the destination's folder.
Result<records::Attachment> stage_attachment(const std::filesystem::path& source,
                                             const std::filesystem::path& destination,
                                             const Uuid& id);

// Stages an image already in memory (PNG, JPEG, GIF, WebP or BMP by its signature).
Result<records::Attachment> stage_pasted_image(std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& destination,
                                               const Uuid& id);

// The SHA-256 of what `fd` holds from its position to its end, as 64 lower-case hexadecimal
// digits, read in 128 KiB pieces. Takes ownership of `fd` and closes it.
Result<std::string> sha256_hex_of(int fd);

#ifdef PELNIX_TEST_SEAMS
// Test builds only: called with the item's path (the picked item's as given, a folder entry's
// relative to the shared folder) after its attributes were read and before it is opened, so a
// test can swap the item in between. Empty: nothing is called.
void set_staging_open_observer(std::function<void(const std::string&)> observer);
#endif

}  // namespace pelnix::staging
