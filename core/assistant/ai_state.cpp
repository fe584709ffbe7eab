/*
 * Carries one AI request through its stages inside a single AiState. Opening a view and beginning
 * a draft fill `state.view`; an approved request is then moved out to the caller, and only the
 * draft's id stays behind in `state.sending`. From there a stop is just a flag, read through
 * `sending_stopped` until `end_sending` drops the entry. The require functions hand out pointers
 * into the state, which hold only until that view or draft is replaced or reset.
 */
#include "core/assistant/ai_state.hpp"

#include <algorithm>

namespace pelnix::assistant {

Result<AiView*> require_ai_view(AiState& state, const Uuid& view) {
  if (!state.view || state.view->id != view) return fail(std::string(kOpenNormalChat));
  return &*state.view;
}

Result<AiDraft*> require_ai_draft(AiState& state, const Uuid& view, const Uuid& draft) {
  AiView* open = PELNIX_TRY(require_ai_view(state, view));
  if (!open->draft || open->draft->id != draft) return fail(std::string(kOpenNewRequest));
  return &*open->draft;
}

Result<DraftRequest> take_approved_request(AiState& state, const Uuid& view, const Uuid& draft,
                                           const Uuid& approval) {
  AiDraft* current = PELNIX_TRY(require_ai_draft(state, view, draft));
  if (!current->prepared || current->prepared->id != approval)
    return fail("Review a fresh disclosure before sending");
  // Moved out first, because `current` points into the draft that the next statement destroys.
  DraftRequest taken = std::move(*current->prepared);
  state.view->draft.reset();
  state.sending.push_back(SendingRequest{draft});
  return taken;
}

bool sending_stopped(const AiState& state, const Uuid& draft) {
  return std::ranges::any_of(
      state.sending, [&](const SendingRequest& s) { return s.draft == draft && s.stopped; });
}

void end_sending(AiState& state, const Uuid& draft) {
  std::erase_if(state.sending, [&](const SendingRequest& s) { return s.draft == draft; });
}

void clear_ai_draft(AiState& state) {
  state.view.reset();
}

Result<> open_ai_view(AiState& state, std::string_view window, const Uuid& view,
                      const Uuid& conversation) {
  if (window != "main") return fail("AI is only available in normal chats");
  // Replaces a view that is still open together with its draft; entries in `sending` are
  // untouched.
  state.view = AiView{view, conversation, std::nullopt};
  return {};
}

void close_ai_view(AiState& state, const Uuid& view) {
  if (state.view && state.view->id == view) state.view.reset();
}

Result<> begin_ai_draft(AiState& state, const Uuid& view, const Uuid& draft) {
  AiView* open = PELNIX_TRY(require_ai_view(state, view));
  open->draft = AiDraft{draft, {}, std::nullopt, std::nullopt};
  return {};
}

bool cancel_ai_draft(AiState& state, const Uuid& view, const Uuid& draft) {
  if (state.view && state.view->id == view && state.view->draft && state.view->draft->id == draft)
    state.view->draft.reset();
  bool stopped = false;
  for (SendingRequest& s : state.sending) {
    // An entry already stopped is passed over, so a second cancel of the same draft answers false.
    if (s.draft != draft || s.stopped) continue;
    s.stopped = true;
    stopped = true;
  }
  return stopped;
}

void forget_preparation(AiDraft& draft) {
  draft.prepared.reset();
  draft.preparing.reset();
}

Result<> remove_ai_file(AiState& state, const Uuid& view, const Uuid& draft, const Uuid& file) {
  AiDraft* current = PELNIX_TRY(require_ai_draft(state, view, draft));
  // Runs before the file is looked up, so even an unknown file id costs the draft its prepared
  // request.
  forget_preparation(*current);
  std::erase_if(current->files, [&](const DraftFile& f) { return f.id == file; });
  return {};
}

}  // namespace pelnix::assistant
