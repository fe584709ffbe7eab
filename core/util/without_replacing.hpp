#pragma once

#include <filesystem>

#include "core/util/error.hpp"

namespace pelnix {

// Gives `from` the name `to` unless something already has it: a rename that refuses to replace
// and, on a file system that does not know that flag, a hard link followed by removing `from`.
// Fails with the system's error (EEXIST when the name is taken); `from` stays where it was.
Result<> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The fallback alone.
Result<> link_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelnix
