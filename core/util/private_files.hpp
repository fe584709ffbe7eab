#pragma once

// The data directory holds the history and the user's settings, which are nobody else's
// business on a shared machine: its folders are owner-only (0700) and its files too (0600).

#include <filesystem>
#include <system_error>

namespace pelnix {

// Creates `dir` and every missing folder above it as owner-only, then takes the group's and
// others' rights from `dir` itself and from each file directly in it, as an earlier version may
// have left them. Symbolic links inside are left alone; subfolders are left to their own call.
std::error_code make_private_folder(const std::filesystem::path& dir);

// Creates `file` owner-only when it is missing; an existing one only loses the group's and
// others' rights. Its content is never touched.
std::error_code make_private_file(const std::filesystem::path& file);

}  // namespace pelnix
