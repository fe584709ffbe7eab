// The message and file pages, the quoted-message lookup and hiding, on a fixture history.

#include "core/history/history_queries.hpp"

#include "history_fixture.hpp"

namespace pelnix::testing {
namespace {

using history::find_visible_message;
using history::hide_stored_message;
using history::query_files;
using history::query_messages;

class HistoryQueries : public HistoryFixture {
 protected:
  records::Page messages(std::optional<std::int64_t> before = {},
                         std::optional<std::string_view> search = {}, const Uuid& chat = kChat) {
    // A failed query is reported and then becomes an empty page, so the test goes on and its own
    // comparison fails too.
    auto page = history::query_messages(db, chat, before, search);
    EXPECT_TRUE(page) << page.error().describe();
    return page.value_or(records::Page{});
  }
  records::Page files(const records::FileFilter& filter, std::optional<std::int64_t> before = {}) {
    auto page = history::query_files(db, filter, before);
    EXPECT_TRUE(page) << page.error().describe();
    return page.value_or(records::Page{});
  }
  // Insists on success, so tests that expect a refusal call `hide_stored_message` directly.
  void hide(std::int64_t seq, const Uuid& chat = kChat) {
    auto r = history::hide_stored_message(db, chat, seq);
    ASSERT_TRUE(r) << r.error().describe();
  }
  // `n` messages of kChat, all created at the same time.
  void store_same_time(std::int64_t n) {
    std::vector<records::Message> all;
    for (std::int64_t seq = 1; seq <= n; ++seq)
      all.push_back(message(seq, 5000, "m" + std::to_string(seq)));
    store(all);
  }
};

// Both ends are included: from 61 to 2 gives 60 values.
std::vector<std::int64_t> range_desc(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t s = from; s >= to; --s) out.push_back(s);
  return out;
}

// A full page alone does not mean that there is more: `has_more` needs a 61st row.
TEST_F(HistoryQueries, ExactlySixtyRowsWithEqualTimesFillOnePage) {
  store_same_time(60);
  auto page = messages();
  EXPECT_EQ(seqs(page), range_desc(60, 1));
  EXPECT_FALSE(page.has_more);
}

TEST_F(HistoryQueries, SixtyOneRowsWithEqualTimesContinueAfterTheCursor) {
  store_same_time(61);
  auto first = messages();
  // With equal times seq alone decides the order, so seq 1 is the row left over. The last item's
  // seq, 2, is then the cursor, and the next page starts strictly after it, neither repeating seq
  // 2 nor skipping seq 1.
  EXPECT_EQ(seqs(first), range_desc(61, 2));
  EXPECT_TRUE(first.has_more);
  auto second = messages(first.items.back().seq);
  EXPECT_EQ(seqs(second), std::vector<std::int64_t>{1});
  EXPECT_FALSE(second.has_more);
}

TEST_F(HistoryQueries, TimeOrdersThePageAndSeqBreaksTies) {
  // seq 3 is older by time although it came last.
  store({message(1, 200, "a"), message(2, 200, "b"), message(3, 100, "c"), message(4, 300, "d")});
  // Time comes first, then seq, both descending: 4 (300), then 2 and 1 (both 200), then 3 (100).
  EXPECT_EQ(seqs(messages()), (std::vector<std::int64_t>{4, 2, 1, 3}));
  // A cursor between two equal times splits them.
  EXPECT_EQ(seqs(messages(2)), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(HistoryQueries, AfterACursorThePageRunsOldestFirstTowardsTheNewest) {
  // seq 3 is older by time although it came last; seq 5 is hidden, seq 6 another conversation's.
  store({message(1, 200, "a"), message(2, 200, "b"), message(3, 100, "c"), message(4, 300, "d"),
         message(5, 350, "hidden"), message(6, 250, "elsewhere", kOtherChat)});
  hide(5);
  const auto after = [&](std::int64_t cursor) {
    // The last argument is the cursor to read after; the `before` and search arguments stay empty.
    auto page = history::query_messages(db, kChat, {}, {}, cursor);
    EXPECT_TRUE(page) << page.error().describe();
    return seqs(page.value_or(records::Page{}));
  };
  // Seq 3 has time 100, so seqs 1 and 2 (200) and seq 4 (300) follow it. Seq 5 is later still but
  // hidden.
  EXPECT_EQ(after(3), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(after(1), (std::vector<std::int64_t>{2, 4}));  // a tie in time split by seq
  EXPECT_EQ(after(6), (std::vector<std::int64_t>{4}));     // placed by a foreign message's time
  EXPECT_TRUE(after(4).empty());
  // An unknown cursor has no time to compare with, so the page is empty and does not fall back to
  // the start of the chat.
  EXPECT_TRUE(after(99).empty());
  // A page and the one after it meet without a gap or an overlap.
  std::vector<records::Message> many;
  // These are 130 messages with rising times, seqs 100 to 229. After seq 100 the first page holds
  // 101 to 160, so the second has to begin at 161.
  for (std::int64_t seq = 100; seq < 230; ++seq) many.push_back(message(seq, 1000 + seq, "m"));
  store(many);
  auto first = history::query_messages(db, kChat, {}, {}, 100).value();
  EXPECT_TRUE(first.has_more);
  ASSERT_EQ(first.items.size(), 60u);
  EXPECT_EQ(first.items.front().seq, 101);
  auto second = history::query_messages(db, kChat, {}, {}, first.items.back().seq).value();
  EXPECT_EQ(second.items.front().seq, 161);
}

TEST_F(HistoryQueries, CursorsNamingHiddenForeignOrUnknownMessages) {
  // Seq 3 is the hidden cursor, with time 30, and seq 5 the foreign one, with time 25. Both lie
  // between seq 2 (20) and seq 4 (40), so both lead to the same page.
  store({message(1, 10, "a"), message(2, 20, "b"), message(3, 30, "c"), message(4, 40, "d"),
         message(5, 25, "elsewhere", kOtherChat)});
  hide(3);
  // A hidden cursor and one of another conversation still place the page by their time and seq.
  EXPECT_EQ(seqs(messages(3)), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(seqs(messages(5)), (std::vector<std::int64_t>{2, 1}));
  auto unknown = messages(99);
  EXPECT_TRUE(unknown.items.empty());
  EXPECT_FALSE(unknown.has_more);
}

TEST_F(HistoryQueries, SearchTrimsWhiteSpaceFoldsAsciiOnlyAndHasNoPatternCharacters) {
  // Times equal seqs, so the results come in descending seq order. The pairs 3 and 4, and 5 and 6,
  // differ where a LIKE wildcard would match both: "0% s" as a pattern would also find "1000
  // sure", and "_" would match any character.
  store({message(1, 1, "Say HELLO there"), message(2, 2, "caf\u00e9"), message(3, 3, "100% sure"),
         message(4, 4, "1000 sure"), message(5, 5, "snake_case"), message(6, 6, "snakeXcase"),
         message(7, 7, std::nullopt), message(8, 8, "hello again")});
  store({}, {{9, 8}});  // the last one is recalled
  struct Case {
    std::string search;
    std::vector<std::int64_t> expected;
  };
  // Trimming includes the ideographic and the no-break space. Without a search, seq 7, which has
  // no text, and the recalled seq 8 are listed too; a search cannot find either of them.
  const std::vector<Case> cases = {
      {" \t\u3000\u00a0", {8, 7, 6, 5, 4, 3, 2, 1}},  // only white space: no search
      {"hello", {1}},                                 // the recalled text is gone
      {"  hElLo ", {1}},
      {"\u00c9", {}},  // a non-ASCII capital does not find its small letter
      {"\u00e9", {2}},
      {"%", {3}},
      {"_", {5}},
      {"0% s", {3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seqs(messages({}, c.search)), c.expected) << "search " << c.search;
}

TEST_F(HistoryQueries, HiddenMessagesAreLeftOutAndRecalledOnesStayListed) {
  auto with_file = message(2, 2, std::nullopt);
  with_file.attachment = attachment("a.txt");
  store({message(1, 1, "visible"), with_file, message(3, 3, "to recall")});
  store({}, {{4, 3}});
  hide(2);
  EXPECT_EQ(seqs(messages()), (std::vector<std::int64_t>{3, 1}));
  // Hiding works on the message, so its attachment leaves the file list with it.
  EXPECT_TRUE(files({}).items.empty());

  // Hidden, foreign and unknown messages are a successful lookup with no value. An error from this
  // function is left for other failures, such as a payload that cannot be read.
  EXPECT_EQ(history::find_visible_message(db, 2, kChat).value(), std::nullopt);
  EXPECT_EQ(history::find_visible_message(db, 1, kOtherChat).value(), std::nullopt);
  EXPECT_EQ(history::find_visible_message(db, 77, kChat).value(), std::nullopt);
  // A recalled message is still found, with its flag set and its text gone, so whoever shows a
  // quote has to handle both.
  auto recalled = history::find_visible_message(db, 3, kChat).value();
  ASSERT_TRUE(recalled);
  EXPECT_TRUE(recalled->recalled);
  EXPECT_EQ(recalled->text, std::nullopt);
}

TEST_F(HistoryQueries, HidingTwiceIsFineAndAnotherConversationsMessageIsUnavailable) {
  store({message(1, 1, "a"), message(2, 2, "b", kOtherChat)});
  hide(1);
  // The second call succeeds and adds no second row, so hiding can be repeated without harm.
  hide(1);
  EXPECT_EQ(count("SELECT count(*) FROM hidden_messages"), 1);
  auto foreign = history::hide_stored_message(db, kChat, 2);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "This message is unavailable");
  EXPECT_EQ(hide_stored_message(db, kChat, 99).error().message(), "This message is unavailable");
  // Neither refusal left a row behind: the count is still the one from seq 1.
  EXPECT_EQ(count("SELECT count(*) FROM hidden_messages"), 1);
}

TEST_F(HistoryQueries, FileFilters) {
  const Uuid other_sender = uuid("00000000-0000-4000-8000-0000000000ee");
  // The attachment id is taken from seq, so files with different seqs get different ids as long as
  // seq fits in one byte.
  auto file = [&](std::int64_t seq, std::int64_t t, std::string name, records::AttachmentKind kind,
                  const Uuid& chat = kChat, const records::User& sender = kPeer) {
    auto m = message(seq, t, std::nullopt, chat, sender);
    m.attachment = attachment(std::move(name), static_cast<std::uint8_t>(seq));
    m.attachment->kind = kind;
    return m;
  };
  using K = records::AttachmentKind;
  // Two of these never show up in the expected lists: seq 5 has no attachment, and seq 6 loses its
  // place through the recall below. Seqs 2 and 3 share the time 200, so the ties in the cursor
  // cases depend on seq.
  store({file(1, 100, "Report.PDF", K::File), file(2, 200, "photos.zip", K::Folder),
         file(3, 200, "notes.txt", K::File, kOtherChat),
         file(4, 300, "my report.txt", K::File, kChat, kMe), message(5, 400, "no file"),
         file(6, 500, "gone.txt", K::File)});
  store({}, {{7, 6}});

  struct Case {
    const char* title;
    records::FileFilter filter;
    std::optional<std::int64_t> before;
    std::vector<std::int64_t> expected;
  };
  // The cursor follows the chosen direction: oldest first after seq 2 gives 3, its tie with the
  // greater seq, then 4; newest first after seq 3 gives 2, then 1. The time range is half open, so
  // a file at 200 is inside a range that starts at 200 and outside one that ends there. Without a
  // conversation filter, files of both chats are listed.
  const std::vector<Case> cases = {
      {"everything, newest first", {}, {}, {4, 3, 2, 1}},
      {"oldest first", {.oldest_first = true}, {}, {1, 2, 3, 4}},
      {"oldest first after a cursor", {.oldest_first = true}, 2, {3, 4}},
      {"newest first after a cursor", {}, 3, {2, 1}},
      {"one conversation", {.conversation_id = kOtherChat}, {}, {3}},
      {"one sender", {.sender_id = kMe.id}, {}, {4}},
      {"nobody's", {.sender_id = other_sender}, {}, {}},
      {"folders", {.kind = K::Folder}, {}, {2}},
      {"start_at includes", {.start_at = 200}, {}, {4, 3, 2}},
      {"end_before excludes", {.end_before = 200}, {}, {1}},
      {"name trimmed, any ASCII case, anywhere", {.name = "  rEpOrT\t"}, {}, {4, 1}},
      {"white-space name filters nothing", {.name = " "}, {}, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(seqs(files(c.filter, c.before)), c.expected) << c.title;
}

TEST_F(HistoryQueries, OnlyTheFirstSixtyPayloadsAreDecoded) {
  store_same_time(61);
  // The oldest row comes 61st. (The time index needs JSON, so a broken payload is JSON that is no
  // message.)
  exec("UPDATE inbox SET payload = '{\"created_at\":5000}' WHERE seq = 1");
  // The row read past the page serves just to set `has_more`, so its unreadable payload must not
  // fail the query. Its `created_at` is kept, which leaves the order as it was.
  auto page = history::query_messages(db, kChat, {}, {});
  ASSERT_TRUE(page) << page.error().describe();
  EXPECT_EQ(page->items.size(), 60u);
  EXPECT_TRUE(page->has_more);

  // Seq 30 lies within the first 60, so here the whole page fails instead of silently leaving the
  // message out. The single lookup reports an error as well, not an empty value.
  exec("UPDATE inbox SET payload = '{\"created_at\":5000}' WHERE seq = 30");
  EXPECT_FALSE(query_messages(db, kChat, {}, {}));
  EXPECT_FALSE(history::find_visible_message(db, 30, kChat));
}

TEST(HistoryQueryText, ValuesNeverEnterTheStatement) {
  history::HistoryQuery query("SELECT payload FROM inbox WHERE conversation_id = ");
  // The quote and the second statement inside the value have to end up as a bound parameter, with
  // a single ? in the text.
  query.value(std::string("x'); DROP TABLE inbox; --"));
  history::push_page_cursor(query, 7, history::PageOrder::OldestFirst);
  // The cursor's seq is bound twice, once for each subquery. The first condition compares times
  // alone and keeps ties; the second compares time and seq together and settles them, leaving out
  // the cursor itself. If no row has that seq, both subqueries give NULL, no comparison is true
  // and the page is empty.
  EXPECT_EQ(query.sql(),
            "SELECT payload FROM inbox WHERE conversation_id = ? AND json_extract(payload, "
            "'$.created_at') >= "
            "(SELECT json_extract(payload, '$.created_at') FROM inbox WHERE seq = ?) AND "
            "(json_extract(payload, '$.created_at'), seq) > "
            "(SELECT json_extract(payload, '$.created_at'), seq FROM inbox WHERE seq = ?)");
}

}  // namespace
}  // namespace pelnix::testing
