#include "core/assistant/request_preparation.hpp"

#include <algorithm>

namespace pelnix::assistant {

Result<std::string> build_ai_context(const records::AiContext& context) {
  std::string text = records::ai_context_to_json(context);
  if (text.size() > kContextTextLimit)
    return fail("Choose fewer messages or files. AI context is limited to 256 KiB.");
  return text;
}

Result<std::vector<records::ContextFile>> select_draft_files(std::span<const DraftFile> files,
                                                             std::span<const Uuid> ids) {
  std::vector<records::ContextFile> out;
  for (const auto& file : files)
    if (std::find(ids.begin(), ids.end(), file.id) != ids.end())
      out.push_back({file.name, file.text});
  // A repeated id, or one of a file no longer in the draft, leaves the counts apart.
  if (out.size() != ids.size())
    return fail("Some files are unavailable for this request. Select them again.");
  return out;
}

}  // namespace pelnix::assistant
