/*
 * Builds the path from the environment or the password database, without creating the folder or
 * checking that it exists.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pelnix::platform {

std::expected<std::filesystem::path, std::string> user_data_dir() {
  // The base directory rules ignore a relative XDG_DATA_HOME rather than resolve it.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::filesystem::path home;
  // An empty or relative HOME falls through to the password database.
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    // The path copies the text, because a later getpwuid call may overwrite its static storage.
    home = pw->pw_dir;
  } else {
    return std::unexpected(std::string("no home folder is known for this user"));
  }
  return home / ".local" / "share";
}

}  // namespace pelnix::platform
