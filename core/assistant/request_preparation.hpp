#pragma once

// The pieces of a prepared AI request: the context text exactly as it is reviewed and sent, and
// the picked files the selection names.

#include <span>
#include <string>
#include <vector>

#include "core/assistant/ai_state.hpp"
#include "core/records/ai.hpp"
#include "core/util/error.hpp"

namespace pelnix::assistant {

inline constexpr std::size_t kContextTextLimit = 262'144;
inline constexpr std::size_t kPromptLimit = 8192;

// The compact JSON of the context; "Choose fewer messages or files. AI context is limited to
// 256 KiB." above 262144 bytes.
Result<std::string> build_ai_context(const records::AiContext& context);

// The draft's files whose ids the selection names, in picking order. "Some files are unavailable
// for this request. Select them again." unless every id names exactly one file once.
Result<std::vector<records::ContextFile>> select_draft_files(std::span<const DraftFile> files,
                                                             std::span<const Uuid> ids);

}  // namespace pelnix::assistant
