#include "desktop/shell/data_dir.hpp"

#include <system_error>

#include "core/util/private_files.hpp"
#include "platform/user_dirs.hpp"

namespace pelnix::shell {

// The installed desktop entry, icon and metadata are named by the build's PELNIX_APP_ID.
static_assert(kApplicationId == PELNIX_APP_ID, "PELNIX_APP_ID differs from kApplicationId");

Result<std::filesystem::path> resolve_data_dir(const char* pelnix_data_dir) {
  if (pelnix_data_dir == nullptr) {
    auto base = platform::user_data_dir();
    if (!base) return fail("Could not find the per-user data folder: " + base.error() + ".");
    return *base / kApplicationId;
  }
  if (pelnix_data_dir[0] == '\0') return fail("PELNIX_DATA_DIR is set but empty.");
  // absolute() joins onto the current directory and leaves links and ".." as written, so the
  // path names the directory the way the user wrote it; the instance guard canonicalises.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(pelnix_data_dir, ec);
  if (ec) {
    return fail("Could not make the data directory " + std::string(pelnix_data_dir) +
                " absolute: " + ec.message() + ".");
  }
  return dir;
}

Result<> create_data_dir(const std::filesystem::path& dir) {
  // Owner-only, with the files an earlier version left open narrowed.
  std::error_code ec = make_private_folder(dir);
  if (ec)
    return fail("Could not create the data directory " + dir.string() + ": " + ec.message() + ".");
  return {};
}

}  // namespace pelnix::shell
