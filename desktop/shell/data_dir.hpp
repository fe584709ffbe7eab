#pragma once

#include <filesystem>
#include <string_view>

#include "core/util/error.hpp"

namespace pelnix::shell {

// The application's id. It names the folder of the default data directory under the per-user
// data folder, and, as the WM_CLASS class of every window, the desktop entry the desktop shows
// the windows under (packaging/ installs the entry, the icon and the metadata by this name; the
// build checks that its PELNIX_APP_ID is the same).
inline constexpr std::string_view kApplicationId = "app.pelnix.Pelnix";

// The data directory: `pelnix_data_dir` (the value of PELNIX_DATA_DIR, null when it is unset)
// made absolute against the current directory without resolving links, or else the per-user
// data folder joined with kApplicationId. An empty value fails.
Result<std::filesystem::path> resolve_data_dir(const char* pelnix_data_dir);

// Creates the directory with all missing parents, owner-only, and narrows the rights that an
// earlier version left open on it and on the files in it.
Result<> create_data_dir(const std::filesystem::path& dir);

}  // namespace pelnix::shell
