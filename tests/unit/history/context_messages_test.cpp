/*
 * Checks which stored messages may be handed to the AI as context for a chat, and in which order.
 * The fixture stores one message for each reason to leave one out, then `load` turns the outcome
 * of a query into one string: the error text, or the sender and text of the messages in the order
 * returned. Access is decided by the stored directory, where the account has to be a member of the
 * chat, so a test writes that row before it expects any context. The payload reader is also tried
 * directly on JSON that yields no usable message.
 */
#include "core/history/context_messages.hpp"

#include "tests/unit/history/history_fixture.hpp"

namespace pelnix::testing {
namespace {

class ContextMessages : public HistoryFixture {
 protected:
  // By time the usable messages run 1 (10), 3 (20), 2 (30), so time order differs from seq order.
  // The attachment, recalled, hidden and foreign messages have times 15 to 18, between the usable
  // ones, so one let in by mistake would show up in the middle of a wide recent scope.
  void SetUp() override {
    auto with_file = message(4, 15, "see file");
    with_file.attachment = attachment("a.txt");
    auto recalled = message(5, 16, std::nullopt);
    recalled.recalled = true;
    store({message(1, 10, "first", kChat, kMe), message(2, 30, "newest"), message(3, 20, ""),
           with_file, recalled, message(6, 17, "hidden"), message(7, 18, "elsewhere", kOtherChat)});
    exec("INSERT INTO hidden_messages (seq) VALUES (6)");
  }

  // Replaces the single directory row, so a later call overrides an earlier one. The argument is
  // the JSON member list of kChat; kOtherChat is listed with the peer alone, which makes it a
  // known chat the account does not belong to.
  void directory(const std::string& members_of_chat) {
    exec(
        "INSERT OR REPLACE INTO directory (id, payload) VALUES (1, "
        "'{\"conversations\":[{\"id\":\"" +
        kChat.to_string() + "\",\"members\":" + members_of_chat + "},{\"id\":\"" +
        kOtherChat.to_string() + "\",\"members\":[{\"id\":\"" + kPeer.id.to_string() +
        "\",\"handle\":\"peer\"}]}]}')");
  }

  std::string load(const Uuid& chat, const records::AiScope& scope) {
    auto got = history::query_context_messages(db, kMe.id, chat, scope);
    if (!got) return got.error().message();
    std::string out;
    for (const auto& m : *got) out += m.sender + ":" + m.text + ";";
    return out;
  }
};

TEST_F(ContextMessages, ScopesAndWhatNeverCounts) {
  // Even a scope that asks for no messages needs the membership check to pass, so an absent
  // directory refuses it.
  EXPECT_EQ(load(kChat, records::ScopePrompt{}),
            "AI is only available in your normal chats");  // no directory yet
  directory("[{\"id\":\"" + kMe.id.to_string() + "\",\"handle\":\"me\"}]");

  using records::ScopeRecent, records::ScopeSelected;
  struct Case {
    Uuid chat;
    records::AiScope scope;
    std::string expected;
  };
  // Messages come back oldest first whatever the request looks like: selecting {2, 1} gives seq 1
  // before seq 2. ScopeRecent{2} takes the two newest, seqs 3 and 2, and an empty text counts as a
  // message. The selection size is checked before its content, so 61 copies of seq 1 get the size
  // error while {1, 1} gets the one for unavailable messages. One bad seq refuses the selection.
  const Case cases[] = {
      {kChat, records::ScopePrompt{}, ""},
      {kOtherChat, records::ScopePrompt{}, "AI is only available in your normal chats"},
      {kOtherChat, ScopeRecent{{5}}, "AI is only available in your normal chats"},
      {kChat, ScopeRecent{{2}}, "peer:;peer:newest;"},
      {kChat, ScopeRecent{{60}}, "me:first;peer:;peer:newest;"},  // fewer text messages than asked
      {kChat, ScopeRecent{{0}}, "Choose up to 60 recent messages"},
      {kChat, ScopeRecent{{61}}, "Choose up to 60 recent messages"},
      {kChat, ScopeSelected{{2, 1}}, "me:first;peer:newest;"},
      {kChat, ScopeSelected{{}}, "Select between 1 and 60 messages"},
      {kChat, ScopeSelected{std::vector<std::int64_t>(61, 1)}, "Select between 1 and 60 messages"},
      {kChat, ScopeSelected{{1, 1}}, "Some selected messages are unavailable in this chat"},
      {kChat, ScopeSelected{{4}},
       "Some selected messages are unavailable in this chat"},  // attachment
      {kChat, ScopeSelected{{5}},
       "Some selected messages are unavailable in this chat"},  // recalled
      {kChat, ScopeSelected{{6}}, "Some selected messages are unavailable in this chat"},  // hidden
      {kChat, ScopeSelected{{7}},
       "Some selected messages are unavailable in this chat"},  // other chat
      {kChat, ScopeSelected{{99}}, "Some selected messages are unavailable in this chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.chat, c.scope), c.expected);

  directory("[{\"id\":\"" + kPeer.id.to_string() +
            "\",\"handle\":\"peer\"}]");  // listed without the account
  EXPECT_EQ(load(kChat, records::ScopePrompt{}), "AI is only available in your normal chats");
}

TEST_F(ContextMessages, StoredPayloads) {
  EXPECT_EQ(history::read_context_message("{").error().message(),
            "Could not read a selected message");
  // This payload is well formed and its `recalled` flag is not set; the absent text is enough for
  // the error.
  auto recalled = records::message_to_json(message(9, 1, std::nullopt));
  EXPECT_EQ(history::read_context_message(recalled).error().message(),
            "The selected message contains no text");
}

}  // namespace
}  // namespace pelnix::testing
