#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/uuid.hpp"

namespace pelnix::shell {

inline constexpr std::string_view kDropOneItem = "Drop one file or folder at a time.";

// The name the page shows for a dropped path: its last component as text (bytes that are not
// UTF-8 become U+FFFD); empty when there is none (the root, or a path ending in "..").
std::string drop_item_name(const std::filesystem::path& path);

// The "attachment-drop" payload: {"ticket": the 36-character UUID, "name": ...}.
std::string drop_notice_json(const Uuid& ticket, std::string_view name);

}  // namespace pelnix::shell
