#pragma once

// The last step of a finished download: the partial file copied beside the destination and
// hashed on the way, then moved onto the destination's name without ever replacing a file that
// is there. Blocking; runs on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::client {

// True once the verified copy is at `destination`; false when the data does not match
// `expected_sha256` (nothing is published). Failures: "Choose a save folder", "Could not write to
// the save folder", "Could not publish the download. Choose an unused filename.", or the file
// system's own text. The partial file is never changed; no temporary file is left behind.
// The copy is owner-only while it is written, and gets a new file's usual rights once it has
// its name.
Result<bool> publish_download(const std::filesystem::path& destination, const std::filesystem::path& partial,
                              std::string_view expected_sha256, const Uuid& attachment);

// What was read of a partial file while it was written: its SHA-256 and, over the same bytes, a
// quick checksum by which a copy is told to hold those bytes and no others.
struct CheckedPart {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t checksum = 0;
  std::uint64_t length = 0;
};

// The same with the SHA-256 taken already: the copy is checked against `checked` instead of being
// hashed again, and a partial file that changed since (the copy differs from what was hashed)
// gives false like data that does not match.
Result<bool> publish_checked_download(const std::filesystem::path& destination, const std::filesystem::path& partial,
                                      std::string_view expected_sha256, const CheckedPart& checked,
                                      const Uuid& attachment);

// The copy that publishing the download of `attachment` writes beside `destination`. It is
// named for the transfer because the folder is the user's: a copy that a killed run left there
// can then be told from everything else and removed by the transfer's next run or its discard.
std::filesystem::path publish_copy_path(const std::filesystem::path& destination, const Uuid& attachment);
// Removes that copy if it is there; failures are ignored (it only takes space).
void remove_publish_copy(const std::filesystem::path& destination, const Uuid& attachment);

}  // namespace pelnix::client
