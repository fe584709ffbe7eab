#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelnix::platform {

// The per-user folder for application data: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (the home folder from $HOME, else the password database). The text is the
// reason when no home folder can be found.
std::expected<std::filesystem::path, std::string> user_data_dir();

}  // namespace pelnix::platform
