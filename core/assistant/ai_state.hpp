#pragma once

// The one AI view of the application and the draft inside it, kept in memory behind Desktop's
// "AI state" lock. Views and drafts are named by ids the page chooses; every operation names
// the view (and the draft) it acts for, so a late call from the page never touches a newer one.
// A request taken for sending stays listed until its send ends, so that the page can stop it
// even from a view opened since. Every function here expects the caller to hold the lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/desktop_settings.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::assistant {

// One picked text file: valid UTF-8 without NUL, at most 32768 bytes.
struct DraftFile {
  Uuid id;
  std::string name;
  std::string text;
};

// What `ai_send` may send: the assistant as it was read at preparation (sealed key included),
// the exact context text and the disclosure id the user reviewed.
struct DraftRequest {
  records::StoredAssistant assistant;
  std::string context;
  Uuid id;
};

struct AiDraft {
  Uuid id;
  std::vector<DraftFile> files;  // in picking order; never more than three
  std::optional<DraftRequest> prepared;
  std::optional<Uuid> preparing;  // the disclosure id of the newest preparation
};

struct AiView {
  Uuid id;
  Uuid conversation;
  std::optional<AiDraft> draft;
};

// A request `ai_send` took out of its draft and is waiting on the provider for. The page may stop
// it (`ai_cancel` of that draft) even after the view it was sent from was closed.
struct SendingRequest {
  Uuid draft;
  bool stopped = false;
};

struct AiState {
  std::optional<AiView> view;  // none: no open view
  std::vector<SendingRequest> sending;
};

inline constexpr std::string_view kOpenNormalChat = "Open a normal chat to ask an AI assistant";
inline constexpr std::string_view kOpenNewRequest = "Open a new AI request";

// The open view named `view`, or "Open a normal chat to ask an AI assistant".
Result<AiView*> require_ai_view(AiState& state, const Uuid& view);
// That view's draft named `draft`, or "Open a new AI request".
Result<AiDraft*> require_ai_draft(AiState& state, const Uuid& view, const Uuid& draft);
// Takes the draft's prepared request out of the state when `approval` is its disclosure id; the
// view stays open without a draft, and the draft is among those `sending` until `end_sending`.
// "Review a fresh disclosure before sending" changes nothing.
Result<DraftRequest> take_approved_request(AiState& state, const Uuid& view, const Uuid& draft,
                                           const Uuid& approval);
// Whether the page stopped the request taken from `draft`.
bool sending_stopped(const AiState& state, const Uuid& draft);
// The request taken from `draft` is no longer waited for.
void end_sending(AiState& state, const Uuid& draft);
// No open view any more: sign-out and the start of a private chat.
void clear_ai_draft(AiState& state);

// The page's five synchronous AI commands.
// Only the main window asks about its conversations: "AI is only available in normal chats".
Result<> open_ai_view(AiState& state, std::string_view window, const Uuid& view,
                      const Uuid& conversation);
void close_ai_view(AiState& state, const Uuid& view);
Result<> begin_ai_draft(AiState& state, const Uuid& view, const Uuid& draft);
// Drops the view's draft `draft`; when its request is with the provider, stops that instead
// (whatever view is open now) and answers true.
bool cancel_ai_draft(AiState& state, const Uuid& view, const Uuid& draft);
Result<> remove_ai_file(AiState& state, const Uuid& view, const Uuid& draft, const Uuid& file);

// A change of the draft's files: the prepared request and the claim of a running preparation
// no longer hold.
void forget_preparation(AiDraft& draft);

}  // namespace pelnix::assistant
