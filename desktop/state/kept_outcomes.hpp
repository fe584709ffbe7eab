#pragma once

// Outcomes kept for a page that went away while its call ran (it loaded again, or its web
// process ended): a send that failed, with the text the person wrote, and an AI answer that was
// asked for (and paid) but never shown. The page that comes back takes them and shows them, so
// nothing typed or paid for disappears without a word. Each belongs to the account that made
// the call; sign-out drops them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/ai.hpp"
#include "core/records/chat_requests.hpp"
#include "core/records/desktop_settings.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::desktop {

struct KeptSend {
  Uuid account;
  Uuid conversation;
  records::SendMessage message;
  std::string error;        // the failure's text, as the page would have shown it
  std::int64_t started_at;  // when the send began, on the service's clock (ms since the epoch)
};

struct KeptAiAnswer {
  Uuid account;
  Uuid conversation;
  Uuid disclosure;  // the reviewed request's id, which the published reply carries as its nonce
  records::Assistant assistant;
  records::AiReply reply;
};

struct KeptOutcomes {
  std::vector<KeptSend> sends;
  std::vector<KeptAiAnswer> ai_answers;
};

// The conversation the main window's page has open, so that a page that comes back (loaded
// again, or after its web process ended) opens it again. It belongs to the account that opened
// it; it is not taken by reading it.
struct OpenConversation {
  Uuid account;
  std::optional<Uuid> conversation;
};

// The event that tells a page that outcomes were kept since it last took them.
inline constexpr const char* kOutcomesKeptEvent = "outcomes-kept";

// One send as the `kept_outcomes` and `unsent_messages` replies carry it:
// {"conversation","message","error","started_at"}.
std::string kept_send_to_json(const KeptSend& send);

// Takes out what belongs to `account` as the `kept_outcomes` reply:
// {"sends":[{"conversation","message","error","started_at"}…],
//  "ai_answers":[{"conversation","disclosure","assistant","reply"}…]}.
// What belongs to other accounts is dropped.
std::string take_kept_outcomes(KeptOutcomes& kept, const Uuid& account);

}  // namespace pelnix::desktop
