/*
 * Reads, changes and writes back the list of stored assistants. A change works on a copy of the
 * list: `apply_assistant_change` checks the input, obtains the sealed key and returns the new
 * list, which reaches the disk only through `save_assistants`. A failed check therefore leaves
 * both the caller's list and the file as they were. What `save_assistants` returns carries only
 * the `info` part of each entry, without the sealed keys.
 */
#include "core/assistant/assistant_settings.hpp"

#include <cstring>

#include "core/assistant/providers.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/white_space.hpp"

namespace pelnix::assistant {

Result<std::vector<records::StoredAssistant>> load_assistants(
    const std::filesystem::path& profile_dir) {
  auto content = read_whole_file_if_exists(profile_dir / kAssistantsFile);
  if (!content)
    return std::unexpected(std::move(content).error().context("Could not open assistant settings"));
  // Two layers are unwrapped here: the result says whether reading worked, the optional inside it
  // whether there was a file.
  if (!*content) return std::vector<records::StoredAssistant>();
  auto list = records::parse_stored_assistants(**content);
  if (!list)
    return std::unexpected(std::move(list).error().context("Could not read assistant settings"));
  return std::move(*list);
}

std::vector<records::Assistant> assistant_infos(const std::vector<records::StoredAssistant>& list) {
  std::vector<records::Assistant> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(entry.info);
  return out;
}

Result<std::vector<records::Assistant>> save_assistants(
    const std::filesystem::path& profile_dir, const std::vector<records::StoredAssistant>& list) {
  std::string text = records::stored_assistant_list_to_json(list);
  if (auto written = write_file_atomic(profile_dir / kAssistantsFile, text); !written) {
    const auto* cause = written.error().find<FileReplaceFailure>();
    // A failed write speaks for itself (a full disk, say); the other steps are ours to name.
    if (cause != nullptr && cause->stage == FileReplaceFailure::Stage::Write)
      return std::unexpected(std::move(written).error().context(std::strerror(cause->error)));
    return std::unexpected(std::move(written).error().context("Could not save assistant settings"));
  }
  return assistant_infos(list);
}

std::vector<records::StoredAssistant> without_provider(std::vector<records::StoredAssistant> list,
                                                       records::AiProvider provider) {
  std::erase_if(
      list, [&](const records::StoredAssistant& entry) { return entry.info.provider == provider; });
  return list;
}

Result<std::vector<records::StoredAssistant>> apply_assistant_change(
    std::vector<records::StoredAssistant> list, const AssistantChange& change) {
  std::string name(trim_unicode_white_space(change.name));
  std::string model(trim_unicode_white_space(change.model));
  if (!is_valid_mention_name(name))
    return fail("Use 1\u201332 letters, numbers, underscores or hyphens for the mention name");
  if (!is_valid_model_id(model)) return fail("Enter the provider's model ID");
  for (const auto& entry : list) {
    // The provider's own entry is skipped because it is about to be replaced, so saving again
    // under the same name passes. The comparison is exact: "Bot" and "bot" count as different
    // names.
    if (entry.info.provider != change.provider && trim_unicode_white_space(entry.info.name) == name)
      return fail("That mention name is already in use");
  }

  std::vector<std::uint8_t> sealed;
  if (!change.typed_key) {
    std::optional<std::string_view> base;
    if (change.base_url) base = *change.base_url;
    const records::StoredAssistant* kept =
        PELNIX_TRY(reusable_stored_key(list, change.provider, base));
    // Copied now, since `kept` points into `list` and its entry is erased below.
    sealed = kept->protected_key;
  } else {
    SecretString key = PELNIX_TRY(check_typed_api_key(*change.typed_key));
    // Only a view of the key's bytes, so `key` has to stay alive until the sealing is done.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.view().data()),
                                        key.size());
    sealed = PELNIX_TRY(protect_api_key(change.provider, bytes, true));
  }

  // The edited provider moves to the end: saving OpenAi in a list of OpenAi, DeepSeek gives
  // DeepSeek, OpenAi.
  list = without_provider(std::move(list), change.provider);
  list.push_back(records::StoredAssistant{
      records::Assistant{change.provider, std::move(name), std::move(model), change.base_url},
      std::move(sealed)});
  return list;
}

}  // namespace pelnix::assistant
