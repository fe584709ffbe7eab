#pragma once

// "assistants.json" in the signed-in account's profile directory: the list of stored assistants
// (at most one per provider once the commands have written it) with their sealed API keys.
// The file is read afresh by every caller and only ever replaced whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/desktop_settings.hpp"
#include "core/util/error.hpp"

namespace pelnix::assistant {

inline constexpr const char* kAssistantsFile = "assistants.json";

// No file is an empty list. Fails with "Could not open assistant settings" when the file cannot
// be read and "Could not read assistant settings" when its content is not the list.
Result<std::vector<records::StoredAssistant>> load_assistants(
    const std::filesystem::path& profile_dir);

// Replaces the file with `list` (flushed to disk before the rename, the folder after it) and
// returns the settings of every entry. Fails with "Could not save assistant settings", or with
// the system's text of a failed write.
Result<std::vector<records::Assistant>> save_assistants(
    const std::filesystem::path& profile_dir, const std::vector<records::StoredAssistant>& list);

std::vector<records::Assistant> assistant_infos(const std::vector<records::StoredAssistant>& list);

// A save as the page asks for it: name and model as typed, the checked custom base address
// (none: the default) and the typed key (none: keep the stored one).
struct AssistantChange {
  records::AiProvider provider = records::AiProvider::OpenAi;
  std::string name;
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string_view> typed_key;  // points into storage the caller wipes
};

// `list` with the provider's entries replaced by one new entry at the end. Checks, in order: the
// mention name, the model id, a name taken by another provider, then the key (sealed here, or
// the stored sealed bytes kept when the base address is unchanged).
Result<std::vector<records::StoredAssistant>> apply_assistant_change(
    std::vector<records::StoredAssistant> list, const AssistantChange& change);

// `list` without any entry of `provider`.
std::vector<records::StoredAssistant> without_provider(std::vector<records::StoredAssistant> list,
                                                       records::AiProvider provider);

}  // namespace pelnix::assistant
