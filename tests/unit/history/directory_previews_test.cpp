// The stored directory corrected for hidden messages, and the attachment lookup.

#include "core/history/directory_previews.hpp"
#include "core/history/history_queries.hpp"
#include "history_fixture.hpp"

namespace pelnix::testing {
namespace {

class DirectoryPreviews : public HistoryFixture {
 protected:
  static records::Conversation conversation(const Uuid& id, std::int64_t preview_seq, std::int64_t unread,
                                            std::int64_t read_through = 0) {
    records::Conversation c;
    c.id = id;
    c.preview = "service preview";
    c.preview_seq = preview_seq;
    c.unread = unread;
    c.read_through = read_through;
    return c;
  }
  void store_directory(std::vector<records::Conversation> conversations) {
    records::SyncPage page;
    page.directory.conversations = std::move(conversations);
    auto cursor = client::read_sync_cursor(db).value();
    ASSERT_TRUE(client::store_sync_page(db, page, cursor));
  }
  void hide(std::int64_t seq, const Uuid& chat = kChat) { ASSERT_TRUE(client::hide_stored_message(db, chat, seq)); }
  records::Conversation read(std::size_t index = 0) {
    auto d = client::read_directory(db, kMe.id);
    EXPECT_TRUE(d) << d.error().describe();
    return d->conversations.at(index);
  }
};

TEST_F(DirectoryPreviews, BeforeTheFirstSyncTheDirectoryIsEmpty) {
  auto d = client::read_directory(db, kMe.id);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, records::Directory{});
  EXPECT_EQ(records::encode_directory_reply(*d),
            R"({"contacts":[],"conversations":[],"pending_contacts":[],"remarks":{},"avatars":{},"read_receipts":false})");
}

TEST_F(DirectoryPreviews, AHiddenPreviewShowsTheNewestVisibleMessage) {
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\u00e9";  // characters, not bytes, are counted
  auto file_only = message(5, 50, std::nullopt);
  file_only.attachment = attachment("plans.pdf");
  struct Case {
    const char* title;
    std::vector<records::Message> visible;  // stored before the hidden newest message
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"text", {message(1, 10, "older"), message(2, 20, "newest visible")}, "newest visible"},
      {"long text", {message(1, 10, long_text)}, long_text.substr(0, 200)},
      {"attachment only", {file_only}, "plans.pdf"},
      {"equal times: the greater seq", {message(3, 30, "lower seq"), message(4, 30, "greater seq")}, "greater seq"},
      {"nothing left", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    db = store::Database::open_memory().value();
    ASSERT_TRUE(store::apply_history_schema(db));
    store(c.visible);
    store({message(100, 99, "hidden newest")});
    hide(100);
    store_directory({conversation(kChat, 100, 0)});
    auto got = read();
    EXPECT_EQ(got.preview, c.expected) << c.title;
    EXPECT_EQ(got.preview_seq, 100) << c.title;
  }
}

TEST_F(DirectoryPreviews, ARecalledNewestVisibleMessageShowsAsRecalled) {
  store({message(1, 10, "soon recalled"), message(2, 20, "hidden")});
  store({}, {{3, 1}});
  hide(2);
  store_directory({conversation(kChat, 2, 0)});
  EXPECT_EQ(read().preview, "Message recalled");
}

TEST_F(DirectoryPreviews, OnlyHiddenUnreadMessagesOfOthersLowerTheUnreadCount) {
  store({message(1, 1, "read already"), message(2, 2, "mine", kChat, kMe), message(3, 3, "recalled"),
         message(4, 4, "unread"), message(5, 5, "unread too"), message(6, 6, "elsewhere", kOtherChat),
         message(7, 7, "not in the directory", uuid("00000000-0000-4000-8000-0000000000c9"))});
  store({}, {{8, 3}});
  for (std::int64_t seq : {1, 2, 3, 4}) hide(seq);
  hide(6, kOtherChat);
  hide(7, uuid("00000000-0000-4000-8000-0000000000c9"));
  store_directory({conversation(kChat, 5, 3, 1), conversation(kOtherChat, 6, 0)});
  EXPECT_EQ(read(0).unread, 2);  // only seq 4 counts
  EXPECT_EQ(read(0).preview, "service preview");
  EXPECT_EQ(read(1).unread, 0);  // 0 stays 0
  EXPECT_EQ(read(1).preview, std::nullopt);
}

TEST_F(DirectoryPreviews, AttachmentLookupLeavesOutHiddenAndRecalledMessages) {
  auto a = message(1, 1, std::nullopt);
  a.attachment = attachment("a.txt", 1);
  auto b = message(2, 2, std::nullopt);
  b.attachment = attachment("b.txt", 2);
  auto c = message(3, 3, std::nullopt);
  c.attachment = attachment("c.txt", 3);
  store({a, b, c});
  store({}, {{4, 2}});
  hide(3);
  auto found = client::find_stored_attachment_message(db, a.attachment->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->seq, 1);
  for (const auto& id : {b.attachment->id, c.attachment->id, Uuid::new_v4()})
    EXPECT_EQ(client::find_stored_attachment_message(db, id).error().message(), "This attachment is unavailable");
}

}  // namespace
}  // namespace pelnix::testing
