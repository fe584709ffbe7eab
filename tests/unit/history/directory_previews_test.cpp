// The stored directory corrected for hidden messages, and the attachment lookup.

#include "core/history/directory_previews.hpp"

#include <algorithm>
#include <random>
#include <unordered_map>

#include "core/history/history_queries.hpp"
#include "history_fixture.hpp"

namespace pelnix::testing {
namespace {

class DirectoryPreviews : public HistoryFixture {
 protected:
  // The fixed preview text makes a correction visible: a test that still reads "service preview"
  // knows the stored value was left alone.
  static records::Conversation conversation(const Uuid& id, std::int64_t preview_seq,
                                            std::int64_t unread, std::int64_t read_through = 0) {
    records::Conversation c;
    c.id = id;
    c.preview = "service preview";
    c.preview_seq = preview_seq;
    c.unread = unread;
    c.read_through = read_through;
    return c;
  }
  // Stores a page that carries a directory and no messages. The cursor is read from the database
  // just before, because messages stored earlier in the test may have moved it.
  void store_directory(std::vector<records::Conversation> conversations) {
    records::SyncPage page;
    page.directory.conversations = std::move(conversations);
    auto cursor = history::read_sync_cursor(db).value();
    ASSERT_TRUE(history::store_sync_page(db, page, cursor));
  }
  void hide(std::int64_t seq, const Uuid& chat = kChat) {
    ASSERT_TRUE(history::hide_stored_message(db, chat, seq));
  }
  // Goes through `read_directory` each time, so what a test sees is the corrected list and not the
  // stored one.
  records::Conversation read(std::size_t index = 0) {
    auto d = history::read_directory(db, kMe.id);
    EXPECT_TRUE(d) << d.error().describe();
    return d->conversations.at(index);
  }
};

TEST_F(DirectoryPreviews, BeforeTheFirstSyncTheDirectoryIsEmpty) {
  // A missing directory row is a success with an empty value, not an error, and the encoded reply
  // still carries all its keys.
  auto d = history::read_directory(db, kMe.id);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, records::Directory{});
  EXPECT_EQ(
      records::encode_directory_reply(*d),
      R"({"contacts":[],"conversations":[],"pending_contacts":[],"remarks":{},"avatars":{},"read_receipts":false})");
}

TEST_F(DirectoryPreviews, AHiddenPreviewShowsTheNewestVisibleMessage) {
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\u00e9";  // characters, not bytes, are counted
  // With neither text nor recall, the preview falls back to the attachment's name.
  auto file_only = message(5, 50, std::nullopt);
  file_only.attachment = attachment("plans.pdf");
  struct Case {
    const char* title;
    std::vector<records::Message> visible;  // stored before the hidden newest message
    std::optional<std::string> expected;
  };
  // In the long text case each character takes two bytes in UTF-8, so the 150 characters are 300
  // bytes and the expected preview of 100 characters is the first 200 bytes. Cutting at 100 bytes
  // would leave 50 characters.
  const std::vector<Case> cases = {
      {"text", {message(1, 10, "older"), message(2, 20, "newest visible")}, "newest visible"},
      {"long text", {message(1, 10, long_text)}, long_text.substr(0, 200)},
      {"attachment only", {file_only}, "plans.pdf"},
      {"equal times: the greater seq",
       {message(3, 30, "lower seq"), message(4, 30, "greater seq")},
       "greater seq"},
      {"nothing left", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases reuse seqs such as 1 and 100, so each one starts from a new database, which needs
    // its schema applied again.
    db = store::Database::open_memory().value();
    ASSERT_TRUE(store::apply_history_schema(db));
    store(c.visible);
    // Its time of 99 lies above the times of the visible messages, so it would win the preview if
    // hiding did not exclude it.
    store({message(100, 99, "hidden newest")});
    hide(100);
    store_directory({conversation(kChat, 100, 0)});
    auto got = read();
    EXPECT_EQ(got.preview, c.expected) << c.title;
    // Just the text is replaced. `preview_seq` keeps naming the hidden message, so it cannot be
    // used to find the message whose text is shown.
    EXPECT_EQ(got.preview_seq, 100) << c.title;
  }
}

TEST_F(DirectoryPreviews, ARecalledNewestVisibleMessageShowsAsRecalled) {
  store({message(1, 10, "soon recalled"), message(2, 20, "hidden")});
  // Recall item 3 targets seq 1, the one message left visible once seq 2 is hidden. A recalled
  // message is not skipped in favour of an older one; it supplies a fixed text instead.
  store({}, {{3, 1}});
  hide(2);
  store_directory({conversation(kChat, 2, 0)});
  EXPECT_EQ(read().preview, "Message recalled");
}

TEST_F(DirectoryPreviews, OnlyHiddenUnreadMessagesOfOthersLowerTheUnreadCount) {
  store({message(1, 1, "read already"), message(2, 2, "mine", kChat, kMe),
         message(3, 3, "recalled"), message(4, 4, "unread"), message(5, 5, "unread too"),
         message(6, 6, "elsewhere", kOtherChat),
         message(7, 7, "not in the directory", uuid("00000000-0000-4000-8000-0000000000c9"))});
  store({}, {{8, 3}});
  // Why three of these four do not lower the count: seq 1 is at the read position, seq 2 was sent
  // by the account itself and seq 3 is recalled. Seq 4 takes the count from 3 to 2, and seq 5 is
  // not hidden.
  for (std::int64_t seq : {1, 2, 3, 4}) hide(seq);
  hide(6, kOtherChat);
  hide(7, uuid("00000000-0000-4000-8000-0000000000c9"));
  store_directory({conversation(kChat, 5, 3, 1), conversation(kOtherChat, 6, 0)});
  EXPECT_EQ(read(0).unread, 2);  // only seq 4 counts
  // The preview names seq 5, which is visible, so the service's text stays even though other
  // messages of the chat are hidden.
  EXPECT_EQ(read(0).preview, "service preview");
  EXPECT_EQ(read(1).unread, 0);  // 0 stays 0
  // Seq 6 was the sole message of this chat, so with it hidden nothing is left to show. Hiding seq
  // 7 must be harmless too, since no listed conversation has its id.
  EXPECT_EQ(read(1).preview, std::nullopt);
}

// The correction as first written: every hidden message read with its stored row, each applied
// to the conversation of its id. The list must come out the same whatever reads less.
records::Directory corrected_reading_every_hidden_row(store::Database& db,
                                                      records::Directory directory) {
  // The map holds pointers into the vector, so the list must not grow while they are in use. For
  // an id listed twice the later entry overwrites the earlier one, and just that last entry gets
  // corrected.
  std::unordered_map<std::string, records::Conversation*> by_id;
  for (records::Conversation& c : directory.conversations) by_id[c.id.to_string()] = &c;
  // One row per hidden message: its seq, its conversation, whether someone other than the account
  // sent it, and whether it is recalled. The coalesce turns a missing flag into 0, because a NULL
  // would not compare as not recalled in SQL.
  auto s = db.prepare(
                 "SELECT h.seq, i.conversation_id, json_extract(i.payload, '$.sender.id') <> ?, "
                 "coalesce(json_extract(i.payload, '$.recalled'), 0) FROM hidden_messages h JOIN "
                 "inbox i ON i.seq = h.seq")
               .value();
  s.bind(1, kMe.id.to_string());
  while (s.step().value()) {
    auto it = by_id.find(std::string(s.text(1)));
    if (it == by_id.end()) continue;
    records::Conversation& c = *it->second;
    const std::int64_t seq = s.int64(0);
    // The count is held at 0, as the service's number may be smaller than the number of hidden
    // messages above the read position.
    if (s.int64(2) != 0 && s.int64(3) == 0 && seq > c.read_through)
      c.unread = std::max<std::int64_t>(c.unread - 1, 0);
    // Since `c` was found through the hidden row's own conversation, a preview that names a hidden
    // message of another conversation does not match here and stays as stored.
    if (c.preview_seq && *c.preview_seq == seq) {
      auto p =
          db.prepare(
                "SELECT CASE WHEN json_extract(payload, '$.recalled') = 1 THEN 'Message recalled' "
                "WHEN json_type(payload, '$.text') = 'text' THEN substr(json_extract(payload, "
                "'$.text'), 1, 100) "
                "ELSE json_extract(payload, '$.attachment.name') END FROM inbox WHERE "
                "conversation_id = ? "
                "AND seq NOT IN (SELECT seq FROM hidden_messages) "
                "ORDER BY json_extract(payload, '$.created_at') DESC, seq DESC LIMIT 1")
              .value();
      p.bind(1, c.id.to_string());
      // Without a visible row the preview is cleared. `preview_seq` is left alone in both
      // outcomes.
      c.preview = p.step().value() ? p.optional_text(0) : std::nullopt;
    }
  }
  return directory;
}

TEST_F(DirectoryPreviews, TheListIsTheSameAsReadingEveryHiddenMessage) {
  const Uuid chats[] = {kChat, kOtherChat, uuid("00000000-0000-4000-8000-0000000000c3"),
                        uuid("00000000-0000-4000-8000-0000000000c4")};
  const Uuid unlisted = uuid("00000000-0000-4000-8000-0000000000c9");
  struct Case {
    const char* title;
    int messages;        // spread over the four conversations and one not in the directory
    int hide_one_in;     // each message hidden with this chance (1 = every one)
    int recall_one_in;   // each message recalled with this chance (0 = none)
    bool duplicate_ids;  // the directory names a conversation twice
  };
  const std::vector<Case> cases = {
      {"a few hidden, some above the read position", 40, 5, 0, false},
      {"every message hidden", 30, 1, 0, false},
      {"half hidden, some recalled", 60, 2, 4, false},
      {"many conversations' previews hidden", 80, 3, 6, false},
      {"a conversation listed twice", 50, 3, 5, true},
      {"nothing hidden", 20, 0, 3, false},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      // The seed fixes the whole history, so a failure can be repeated from the title and seed
      // given in the trace.
      SCOPED_TRACE(std::string(c.title) + ", seed " + std::to_string(seed));
      db = store::Database::open_memory().value();
      ASSERT_TRUE(store::apply_history_schema(db));
      std::mt19937 random(seed);
      // With n = 0 this is false and draws no number; with n = 1 it draws one and is true. Adding
      // or removing a draw changes the history that a seed stands for.
      auto one_in = [&](int n) { return n > 0 && random() % n == 0; };
      std::vector<records::Message> messages;
      for (int seq = 1; seq <= c.messages; ++seq) {
        // Seqs 9, 18, 27 and so on go to the conversation that is not in the directory.
        const Uuid& chat = seq % 9 == 0 ? unlisted : chats[random() % 4];
        // Times fall between 100 and 149 independently of seq, so the newest message by time need
        // not have the greatest seq, and equal times can occur.
        auto m = message(seq, 100 + static_cast<std::int64_t>(random() % 50),
                         "text " + std::to_string(seq), chat, one_in(3) ? kMe : kPeer);
        if (one_in(7)) {
          m.text.reset();
          m.attachment = attachment("file " + std::to_string(seq), static_cast<std::uint8_t>(seq));
        }
        messages.push_back(m);
      }
      store(messages);
      std::vector<records::MessageRecall> recalls;
      // A recall is an item with a seq of its own, numbered on from the last message: with 60
      // messages the first two recalls get 61 and 62.
      for (const auto& m : messages)
        if (one_in(c.recall_one_in))
          recalls.push_back({c.messages + 1 + static_cast<std::int64_t>(recalls.size()), m.seq});
      if (!recalls.empty()) store({}, recalls);
      // Messages of the unlisted conversation can be hidden as well, and the correction has to
      // pass over them.
      for (const auto& m : messages)
        if (one_in(c.hide_one_in)) hide(m.seq, m.conversation_id);
      std::vector<records::Conversation> list;
      for (const Uuid& chat : chats) {
        // Filled in seq order, so `own.back()` is the greatest seq of the conversation. It may be
        // empty, which the choices below have to allow for.
        std::vector<std::int64_t> own;
        for (const auto& m : messages)
          if (m.conversation_id == chat) own.push_back(m.seq);
        // The read position below, inside and above the conversation's messages; the preview at
        // its newest message, at an older one, at one of another conversation, or none.
        const std::int64_t read_through =
            own.empty()
                ? 0
                : std::vector<std::int64_t>{0, own[own.size() / 2], own.back(), 1000}[random() % 4];
        std::optional<std::int64_t> preview_seq;
        switch (random() % 4) {
          case 0:
            if (!own.empty()) preview_seq = own.back();
            break;
          case 1:
            if (!own.empty()) preview_seq = own[random() % own.size()];
            break;
          case 2:
            preview_seq = 1 + static_cast<std::int64_t>(random() % c.messages);
            break;
          default:
            break;
        }
        // The 0 passed as preview seq is a filler, replaced two lines down by the optional value,
        // which the helper cannot take. An unread count of 0 to 5 can be lower than the number of
        // hidden unread messages, which brings the floor at 0 into play.
        list.push_back(
            conversation(chat, 0, static_cast<std::int64_t>(random() % 6), read_through));
        list.back().preview_seq = preview_seq;
      }
      // The copy gets its own read position and count, so correcting the first entry, or both, in
      // place of the last would change the result.
      if (c.duplicate_ids) {
        list.push_back(list.front());
        list.back().read_through = 0;
        list.back().unread = 9;
      }
      store_directory(list);
      // The reference starts from the list as it was given to the store, while the hidden and
      // message rows it reads are those of the same database.
      records::Directory stored;
      stored.conversations = list;
      auto got = history::read_directory(db, kMe.id);
      ASSERT_TRUE(got) << got.error().describe();
      EXPECT_EQ(*got, corrected_reading_every_hidden_row(db, stored));
    }
  }
}

TEST_F(DirectoryPreviews, AttachmentLookupLeavesOutHiddenAndRecalledMessages) {
  // The three attachments need different id bytes; with the default byte they would share one id
  // and the lookup could not tell them apart.
  auto a = message(1, 1, std::nullopt);
  a.attachment = attachment("a.txt", 1);
  auto b = message(2, 2, std::nullopt);
  b.attachment = attachment("b.txt", 2);
  auto c = message(3, 3, std::nullopt);
  c.attachment = attachment("c.txt", 3);
  store({a, b, c});
  store({}, {{4, 2}});
  hide(3);
  auto found = history::find_stored_attachment_message(db, a.attachment->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->seq, 1);
  // Recalled, hidden and unknown ids give the same message, so a caller cannot tell these reasons
  // apart by it.
  for (const auto& id : {b.attachment->id, c.attachment->id, Uuid::new_v4()})
    EXPECT_EQ(history::find_stored_attachment_message(db, id).error().message(),
              "This attachment is unavailable");
}

}  // namespace
}  // namespace pelnix::testing
