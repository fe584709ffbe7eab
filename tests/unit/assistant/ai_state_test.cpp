/*
 * Drives one AiState through a long script of commands and checks, after each, both the returned
 * text and the state left behind. The steps form one story: open a view, begin a draft, prepare
 * and send it, replace and cancel drafts, then close or sign out. State carries over from step to
 * step, so moving or removing one can break those after it. Commands name the view and the draft
 * they mean, which is how a late command for a replaced one is told apart.
 */
#include "core/assistant/ai_state.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace pelnix::assistant {
namespace {

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes.fill(n);
  return u;
}

const Uuid kView = id(1), kOtherView = id(2), kDraft = id(3), kOtherDraft = id(4),
           kConversation = id(5), kFile = id(6), kApproval = id(7);

// A draft with one file and a prepared request under kApproval.
void prepare(AiState& s) {
  // Needs an open view with a draft. Each call adds another file, so the file counts checked later
  // depend on how often it has run.
  s.view->draft->files.push_back(DraftFile{kFile, "notes.txt", "hello"});
  s.view->draft->preparing = kApproval;
  // The context "{}" comes back from the successful send as "ok: {}".
  s.view->draft->prepared = DraftRequest{{}, "{}", kApproval};
}

std::string outcome(const Result<>& r) {
  return r ? "ok" : r.error().message();
}

// A cancel reports only whether a send was stopped: dropping a draft that was never sent gives
// "nothing stopped" too.
std::string stopped(bool any) {
  return any ? "stopped" : "nothing stopped";
}

TEST(AiState, CommandsFollowTheOpenViewAndDraft) {
  const std::string no_view(kOpenNormalChat), no_draft(kOpenNewRequest);
  // The state is checked apart from the text, since a refused command must also leave the view and
  // the draft as they were.
  struct Step {
    const char* what;
    std::function<std::string(AiState&)> act;
    std::string expected;  // the outcome text
    std::function<bool(const AiState&)> then;
  };
  auto has_view = [](const Uuid& v) {
    return [v](const AiState& s) { return s.view && s.view->id == v; };
  };
  auto has_draft = [](const Uuid& d) {
    return [d](const AiState& s) { return s.view && s.view->draft && s.view->draft->id == d; };
  };
  auto no_prepared = [](const AiState& s) {
    return s.view && s.view->draft && !s.view->draft->prepared && !s.view->draft->preparing;
  };
  const Step steps[] = {
      {"a begin with no view", [](AiState& s) { return outcome(begin_ai_draft(s, kView, kDraft)); },
       no_view, [](const AiState& s) { return !s.view; }},
      {"open from the invitation window",
       [](AiState& s) {
         return outcome(open_ai_view(s, "private-invitation", kView, kConversation));
       },
       "AI is only available in normal chats", [](const AiState& s) { return !s.view; }},
      {"open", [](AiState& s) { return outcome(open_ai_view(s, "main", kView, kConversation)); },
       "ok", has_view(kView)},
      {"begin", [](AiState& s) { return outcome(begin_ai_draft(s, kView, kDraft)); }, "ok",
       has_draft(kDraft)},
      {"remove from another draft",
       [](AiState& s) { return outcome(remove_ai_file(s, kView, kOtherDraft, kFile)); }, no_draft,
       has_draft(kDraft)},
      {"remove in another view",
       [](AiState& s) { return outcome(remove_ai_file(s, kOtherView, kDraft, kFile)); }, no_view,
       has_draft(kDraft)},
      {"the invitation window leaves the open view alone",
       [](AiState& s) {
         return outcome(open_ai_view(s, "private-invitation", kOtherView, kConversation));
       },
       "AI is only available in normal chats", has_draft(kDraft)},
      {"send with a stale approval",
       [](AiState& s) {
         // The draft is prepared under kApproval but sent with kFile as the approval, so the
         // refusal comes from the mismatch and must leave the preparation in place.
         prepare(s);
         auto r = take_approved_request(s, kView, kDraft, kFile);
         return r ? "ok" : r.error().message();
       },
       "Review a fresh disclosure before sending",
       [](const AiState& s) { return s.view->draft && s.view->draft->prepared; }},
      {"remove an unknown file still drops the preparation",
       [](AiState& s) { return outcome(remove_ai_file(s, kView, kDraft, kOtherDraft)); }, "ok",
       [&](const AiState& s) { return no_prepared(s) && s.view->draft->files.size() == 1; }},
      {"the old approval is refused afterwards",
       [](AiState& s) {
         // kApproval was right until the removal before this step cleared the preparation, so an
         // approval of the old contents cannot be used again.
         auto r = take_approved_request(s, kView, kDraft, kApproval);
         return r ? "ok" : r.error().message();
       },
       "Review a fresh disclosure before sending", has_draft(kDraft)},
      {"remove the file",
       [](AiState& s) { return outcome(remove_ai_file(s, kView, kDraft, kFile)); }, "ok",
       [](const AiState& s) { return s.view->draft->files.empty(); }},
      {"send the approved request",
       [](AiState& s) {
         prepare(s);
         // Success takes the draft out of the view and leaves an entry in s.sending, on which the
         // later cancel steps rely.
         auto r = take_approved_request(s, kView, kDraft, kApproval);
         return r ? "ok: " + r->context : r.error().message();
       },
       "ok: {}", [](const AiState& s) { return s.view && !s.view->draft; }},
      {"a second send",
       [](AiState& s) {
         auto r = take_approved_request(s, kView, kDraft, kApproval);
         return r ? "ok" : r.error().message();
       },
       no_draft, has_view(kView)},
      {"begin again", [](AiState& s) { return outcome(begin_ai_draft(s, kView, kDraft)); }, "ok",
       has_draft(kDraft)},
      {"a begin replaces the draft",
       [](AiState& s) { return outcome(begin_ai_draft(s, kView, kOtherDraft)); }, "ok",
       has_draft(kOtherDraft)},
      {"cancel the replaced draft stops only its send, which is still with the provider",
       [](AiState& s) { return stopped(cancel_ai_draft(s, kView, kDraft)); }, "stopped",
       [](const AiState& s) {
         // kDraft now lives on only as a send: the view holds kOtherDraft, yet the cancel finds
         // the entry made by the approved send and marks that one alone.
         return s.view->draft->id == kOtherDraft && sending_stopped(s, kDraft) &&
                !sending_stopped(s, kOtherDraft);
       }},
      {"a second stop of that send changes nothing",
       [](AiState& s) { return stopped(cancel_ai_draft(s, kView, kDraft)); }, "nothing stopped",
       [](const AiState& s) { return sending_stopped(s, kDraft) && s.sending.size() == 1; }},
      {"the send that ended is forgotten",
       [](AiState& s) {
         // A stopped entry stays until end_sending removes it; the cancel then finds no send to
         // stop.
         end_sending(s, kDraft);
         return stopped(cancel_ai_draft(s, kOtherView, kDraft));
       },
       "nothing stopped", [](const AiState& s) { return s.sending.empty(); }},
      {"cancel in another view does nothing",
       [](AiState& s) { return stopped(cancel_ai_draft(s, kOtherView, kOtherDraft)); },
       "nothing stopped", has_draft(kOtherDraft)},
      {"cancel", [](AiState& s) { return stopped(cancel_ai_draft(s, kView, kOtherDraft)); },
       "nothing stopped", [](const AiState& s) { return s.view && !s.view->draft; }},
      {"a second open replaces the view",
       [](AiState& s) {
         (void)begin_ai_draft(s, kView, kDraft);
         // A draft is begun first, so that its absence afterwards shows that the new view does not
         // inherit it.
         return outcome(open_ai_view(s, "main", kOtherView, kConversation));
       },
       "ok", [](const AiState& s) { return s.view && s.view->id == kOtherView && !s.view->draft; }},
      {"closing the first view does nothing",
       [](AiState& s) {
         // A late close names the old view, so the view that replaced it stays open.
         close_ai_view(s, kView);
         return std::string("ok");
       },
       "ok", has_view(kOtherView)},
      {"sign-out clears everything",
       [](AiState& s) {
         (void)begin_ai_draft(s, kOtherView, kDraft);
         clear_ai_draft(s);
         // Beginning a draft now fails for want of a view, which shows that the view itself went,
         // not the draft alone.
         return outcome(begin_ai_draft(s, kOtherView, kDraft));
       },
       no_view, [](const AiState& s) { return !s.view; }},
      {"open and close",
       [](AiState& s) {
         (void)open_ai_view(s, "main", kView, kConversation);
         close_ai_view(s, kView);
         return outcome(remove_ai_file(s, kView, kDraft, kFile));
       },
       no_view, [](const AiState& s) { return !s.view; }},
  };
  // One state serves the whole table; with a fresh one for each step, even "begin" would find no
  // view.
  AiState state;
  for (const auto& step : steps) {
    // The command must run before the check, which looks at the state it left. A failed
    // expectation does not stop the loop, so later failures may only follow from the first.
    EXPECT_EQ(step.act(state), step.expected) << step.what;
    EXPECT_TRUE(step.then(state)) << step.what;
  }
}

}  // namespace
}  // namespace pelnix::assistant
