#pragma once

// The last step of a finished download: the partial file copied beside the destination and
// hashed on the way, then moved onto the destination's name without ever replacing a file that
// is there. Blocking; runs on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::transfer {

// Checks a place chosen to save a download, touching nothing on disk.
Result<> check_save_destination(const std::filesystem::path& destination);

// True once the verified copy is at `destination`; false when the data does not match
// `expected_sha256` (nothing is published). Failures: "Choose a save folder", "Could not write to
// the save folder", "Could not publish the download. Choose an unused filename.", or the file
// system's own text. The partial file is never changed; no temporary file is left behind.
// The copy is owner-only while it is written, and gets a new file's usual rights once it has
// its name.
Result<bool> publish_download(const std::filesystem::path& destination,
                              const std::filesystem::path& partial,
                              std::string_view expected_sha256, const Uuid& attachment);

// The copy that publishing the download of `attachment` writes beside `destination`. It is
// named for the transfer because the folder is the user's: a copy that a killed run left there
// can then be told from everything else and removed by the transfer's next run or its discard.
std::filesystem::path publish_copy_path(const std::filesystem::path& destination,
                                        const Uuid& attachment);
// Removes that copy if it is there; failures are ignored (it only takes space).
void remove_publish_copy(const std::filesystem::path& destination, const Uuid& attachment);

}  // namespace pelnix::transfer
