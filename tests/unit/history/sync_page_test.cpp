// Writing sync pages into a fixture history: the page rules, recalls, the cursor, the directory,
// the pending delivery batches and the clock estimate.

#include "core/history/directory_previews.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/message_tables.hpp"
#include "core/history/sync_pass.hpp"
#include "history_fixture.hpp"

namespace pelnix::testing {
namespace {

using history::SyncCursor;

class SyncPages : public HistoryFixture {
 protected:
  // Reads the cursor afresh for each page, so successive calls continue from what the history
  // holds. The advanced copy is dropped on return; tests that look at the cursor object call
  // store_sync_page themselves.
  Result<> write(records::SyncPage page) {
    auto cursor = history::read_sync_cursor(db).value();
    return history::store_sync_page(db, page, cursor);
  }
  // A seq with no row fails the expectation inside. The text is copied into a string because the
  // statement it came from ends with this call.
  std::string payload(std::int64_t seq) {
    auto s = db.prepare("SELECT payload FROM inbox WHERE seq = " + std::to_string(seq)).value();
    EXPECT_TRUE(s.step().value());
    return std::string(s.text(0));
  }
  // Rowid order stands for arrival order here, so the front is the oldest batch still kept and the
  // back the newest.
  std::vector<std::string> batches() {
    std::vector<std::string> out;
    auto s = db.prepare("SELECT batch FROM pending_delivery_ack ORDER BY rowid").value();
    while (s.step().value()) out.emplace_back(s.text(0));
    return out;
  }
};

// Leaves the directory and the delivery batch at their defaults. The page still carries a
// directory, so storing it replaces the one in the history.
records::SyncPage page_of(std::vector<records::Message> messages,
                          std::vector<records::MessageRecall> recalls = {}) {
  records::SyncPage page;
  page.messages = std::move(messages);
  page.recalls = std::move(recalls);
  return page;
}

// The attachment id is the one the fixture's attachment() gives, and it repeats from call to call.
// Tests below rely on that to make two messages share an id; a test that needs distinct ids must
// overwrite it.
records::Message with_attachment(records::Message m, std::uint64_t size, std::string sha256,
                                 std::string name = "a.txt") {
  m.attachment = attachment(std::move(name));
  m.attachment->size = size;
  m.attachment->sha256 = std::move(sha256);
  return m;
}

TEST_F(SyncPages, APageThatBreaksARuleIsRefusedWholeAndStoresNothing) {
  store({message(1, 1, "first")}, {{2, 1}});  // stored: seq 1, recall cursor 2
  // A marker for the third count below: every case's page has a directory of its own, so 'kept'
  // survives only if the refused page left the directory alone. The upsert covers a row that
  // store() may have written already.
  exec(
      "INSERT INTO directory (id, payload) VALUES (1, 'kept') ON CONFLICT (id) DO UPDATE SET "
      "payload = 'kept'");
  struct Case {
    const char* title;
    records::SyncPage page;
  };
  // Each case breaks one rule against stored seq 1 and recall cursor 2. {4, 4} is recall 4 naming
  // message 4; {2, 1} repeats cursor value 2; {6, 1} and {5, 1} are both above 2 but descend.
  const std::vector<Case> cases = {
      {"seq equal to the stored maximum", page_of({message(1, 1, "again")})},
      {"seqs not ascending", page_of({message(5, 1, "x"), message(4, 1, "y")})},
      {"recall of its own seq", page_of({message(3, 1, "x")}, {{4, 4}})},
      {"recall not above the cursor", page_of({message(3, 1, "x")}, {{2, 1}})},
      {"recalls not ascending", page_of({}, {{6, 1}, {5, 1}})},
  };
  for (const auto& c : cases) {
    auto r = write(c.page);
    ASSERT_FALSE(r) << c.title;
    EXPECT_EQ(r.error().message(), "The service returned an invalid response.") << c.title;
    // Two of the cases carry message 3, which is acceptable by itself, beside a bad recall. Had it
    // been inserted and left there, this count would be 2.
    EXPECT_EQ(count("SELECT count(*) FROM inbox"), 1) << c.title;
    EXPECT_EQ(count("SELECT seq FROM recall_cursor"), 2) << c.title;
    EXPECT_EQ(count("SELECT payload = 'kept' FROM directory"), 1) << c.title;
  }
}

// The service serves a message again to every later pass, so an attachment the client refuses
// must not refuse the page: the message is stored as received, with its attachment id, and the
// pass goes on with the messages after it.
TEST_F(SyncPages, AMessageWhoseAttachmentTheClientRefusesIsStoredAsReceived) {
  struct Case {
    const char* title;
    std::uint64_t size;
    std::string sha256;
    std::string name;
  };
  // The numbers sit right at the limits: 252 letters plus ".txt" make 256 units, and 268'435'456
  // is 256 MiB, so the first size is one byte over and the last row is exactly at it. The last row
  // is a valid attachment and must be stored just like the refused ones.
  const std::vector<Case> cases = {
      {"console device name", 10, std::string(64, 'a'), "CONIN$"},
      {"reserved name with an extension", 10, std::string(64, 'a'), "nul.txt"},
      {"superscript device digit", 10, std::string(64, 'a'), "LPT\u00b9.txt"},
      {"C1 control", 10, std::string(64, 'a'), "a\u0085b.txt"},
      {"256 UTF-16 code units", 10, std::string(64, 'a'), std::string(252, 'n') + ".txt"},
      {"attachment one byte too large", 268'435'457, std::string(64, 'a'), "a.txt"},
      {"upper-case digest", 10, std::string(63, 'a') + "A", "a.txt"},
      {"short digest", 10, std::string(63, 'a'), "a.txt"},
      {"largest attachment with a lower-case digest", 268'435'456, std::string(64, 'f'), "a.txt"},
  };
  // All cases write into one history, so seqs run on across them: the first case uses 1 and 2, the
  // second 3 and 4. Restarting would break the rule that seqs rise above the stored maximum.
  std::int64_t seq = 0;
  std::uint8_t id_byte = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    records::Message refused = with_attachment(message(++seq, 1, {}), c.size, c.sha256, c.name);
    // Gives each case its own attachment id. With a repeated id the second case would fail on the
    // unique attachment id, not on what its title names.
    refused.attachment->id.bytes[1] = ++id_byte;
    records::Message next = message(++seq, 2, "after it");
    auto r = write(page_of({refused, next}));
    ASSERT_TRUE(r) << r.error().describe();
    // The cursor stands at the second message, so the next pass will not ask for the refused
    // attachment's message again.
    EXPECT_EQ(history::read_sync_cursor(db).value().after, seq);
    EXPECT_EQ(payload(refused.seq), records::message_to_json(refused));
    EXPECT_EQ(count("SELECT count(*) FROM inbox WHERE attachment_id = '" +
                    refused.attachment->id.to_string() + "'"),
              1);
    EXPECT_EQ(payload(next.seq), records::message_to_json(next));
  }
}

TEST_F(SyncPages, CursorAdvancesOnlyWithACommittedPage) {
  // One cursor object is kept through both calls, unlike in write(), because the test is about
  // when store_sync_page changes the caller's copy.
  history::SyncCursor cursor = history::read_sync_cursor(db).value();
  EXPECT_EQ(cursor.after, 0);
  EXPECT_EQ(cursor.recall_after, 0);
  // Seqs need only ascend, not follow one another: 4 and 9 are accepted and the cursor moves to 9.
  ASSERT_TRUE(
      history::store_sync_page(db, page_of({message(4, 1, "a"), message(9, 1, "b")}), cursor));
  EXPECT_EQ(cursor.after, 9);
  // A page without recalls leaves the recall cursor table empty.
  EXPECT_EQ(count("SELECT count(*) FROM recall_cursor"), 0);
  // Message 10 is fine until its duplicate follows. The page fails as a whole, so neither the
  // cursor nor the table may show the first 10.
  ASSERT_FALSE(
      history::store_sync_page(db, page_of({message(10, 1, "c"), message(10, 1, "d")}), cursor));
  EXPECT_EQ(cursor.after, 9);
  EXPECT_EQ(count("SELECT max(seq) FROM inbox"), 9);
}

TEST_F(SyncPages, ARecallKeepsTheMessagesPlaceAndReleasesItsAttachment) {
  auto quoted = with_attachment(message(2, 77, "secret", kChat, kMe), 5, std::string(64, 'b'));
  quoted.reply_to = 1;
  store({message(1, 70, "earlier"), quoted});
  store({}, {{3, 2}, {4, 3}});  // the second recall names nothing stored
  // The whole payload is compared: seq, sender, created_at 77 and reply_to 1 survive, while the
  // text and the attachment become null. The message keeps its place in the conversation without
  // its content.
  EXPECT_EQ(payload(2), "{\"seq\":2,\"conversation_id\":\"" + kChat.to_string() +
                            "\",\"sender\":{\"id\":\"" + kMe.id.to_string() +
                            "\",\"handle\":\"me\"},\"created_at\":77,\"text\":null,"
                            "\"attachment\":null,\"recalled\":true,\"reply_to\":1}");
  // The column is cleared along with the payload. It holds unique values, so a leftover id would
  // make the later message with the same attachment fail.
  EXPECT_EQ(count("SELECT count(*) FROM inbox WHERE attachment_id IS NOT NULL"), 0);
  // The cursor reaches 4 although recall 4 found no message; otherwise that recall would be served
  // again on every pass.
  EXPECT_EQ(count("SELECT seq FROM recall_cursor WHERE id = 1"), 4);
  EXPECT_EQ(history::recalled_seqs(db).value(), std::vector<std::int64_t>{2});
  // The same attachment id may arrive again with a later message.
  store({with_attachment(message(5, 80, {}), 5, std::string(64, 'b'))});
  EXPECT_EQ(count("SELECT count(*) FROM inbox WHERE attachment_id IS NOT NULL"), 1);
}

TEST_F(SyncPages, AnAttachmentIdAlreadyStoredFailsThePageWithTheDatabaseError) {
  store({with_attachment(message(1, 1, {}), 5, std::string(64, 'b'))});
  // Message 2 could be stored alone, but message 3 reuses the id held by message 1. The
  // transaction fails on the unique index after the page rules have passed, hence SQLite's text in
  // the error, and message 2 must go with it.
  auto r = write(page_of(
      {message(2, 1, "fine"), with_attachment(message(3, 1, {}), 5, std::string(64, 'b'))}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("UNIQUE"), std::string::npos) << r.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM inbox"), 1);
}

// Hidden, then recalled: its hidden row keeps the attachment id (the finished transfer of it
// stays out of the list) until a later message reuses the id, which can then be hidden as well.
TEST_F(SyncPages, AMessageReusingAHiddenRecalledAttachmentIdCanBeHidden) {
  store({with_attachment(message(1, 1, {}), 5, std::string(64, 'c'))});
  ASSERT_TRUE(history::hide_stored_message(db, kChat, 1));
  store({}, {{2, 1}});
  EXPECT_EQ(count("SELECT count(*) FROM hidden_messages WHERE attachment_id IS NOT NULL"), 1);
  // Storing message 3 takes the id away from the hidden row of message 1. Without that step,
  // hiding message 3 would put the same id into hidden_messages twice.
  store({with_attachment(message(3, 3, {}), 5, std::string(64, 'c'))});
  EXPECT_EQ(count("SELECT count(*) FROM hidden_messages WHERE attachment_id IS NOT NULL"), 0);
  auto hidden = history::hide_stored_message(db, kChat, 3);
  ASSERT_TRUE(hidden) << hidden.error().describe();
  // Both hidden rows remain: message 1 gave up only its attachment id and is still hidden.
  EXPECT_EQ(count("SELECT count(*) FROM hidden_messages"), 2);
}

TEST_F(SyncPages, EveryPageReplacesTheStoredDirectory) {
  records::SyncPage page;
  page.directory.read_receipts = true;
  ASSERT_TRUE(write(page));
  page.directory.read_receipts = false;
  ASSERT_TRUE(write(page));
  EXPECT_EQ(count("SELECT count(*) FROM directory"), 1);
  // json_extract gives JSON true as 1 and false as 0, so 0 shows that the second page's directory
  // is the stored one.
  EXPECT_EQ(count("SELECT json_extract(payload, '$.read_receipts') FROM directory"), 0);
}

TEST_F(SyncPages, AnIdlePageChangesNoRow) {
  // What an idle pass brings: no messages, no recalls, no batch, the same directory again.
  const std::string text = R"({"read_receipts":true,"contacts":[],"conversations":[]})";
  records::SyncPage page;
  page.directory = records::directory_from_json(text).value();
  for (int pass = 0; pass < 2; ++pass) {
    auto cursor = history::read_sync_cursor(db).value();
    const std::int64_t before = db.total_changes();
    ASSERT_TRUE(history::store_sync_page(db, page, cursor, text));
    // total_changes also counts an update that writes the same value, so the second pass must skip
    // the directory write altogether. The first pass changes one row, the directory.
    EXPECT_EQ(db.total_changes() - before, pass == 0 ? 1 : 0) << pass;
  }
}

TEST_F(SyncPages, TheDirectoryIsStoredAsItArrived) {
  const std::string id = "00000000-0000-4000-8000-0000000000c1";
  const std::string texts[] = {
      R"({ "read_receipts" : true, "contacts":[], "conversations":[{"id":")" + id +
          R"(","members":[],"activity_at":5,"preview":"caf\u00e9","unread":2}], "extra":1 })",
      R"({"read_receipts":false,"contacts":[],"conversations":[]})",
  };
  for (const std::string& text : texts) {
    records::SyncPage page;
    page.directory = records::directory_from_json(text).value();
    auto cursor = history::read_sync_cursor(db).value();
    ASSERT_TRUE(history::store_sync_page(db, page, cursor, text));
    auto s = db.prepare("SELECT payload FROM directory").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.text(0), text);
    EXPECT_EQ(history::read_directory(db, kMe.id).value(), page.directory);
  }
}

TEST_F(SyncPages, PendingBatchesKeepTheNewest64AndTheirFirstArrival) {
  std::vector<std::string> sent;
  for (int i = 1; i <= 65; ++i) {
    records::SyncPage page;
    page.delivery_batch = Uuid::new_v4();
    sent.push_back(page.delivery_batch->to_string());
    ASSERT_TRUE(write(page));
    if (i == 2) {  // the same batch again is not duplicated and keeps its place
      ASSERT_TRUE(write(page));
    }
  }
  auto kept = batches();
  ASSERT_EQ(kept.size(), 64u);
  // 65 distinct batches against a limit of 64 push out just the first, sent[0].
  EXPECT_EQ(kept.front(), sent[1]);
  EXPECT_EQ(kept.back(), sent[64]);
}

TEST_F(SyncPages, AStoredBatchThatIsNoUuidIsDroppedAndTheRestStays) {
  const Uuid good = Uuid::new_v4();
  exec("INSERT INTO pending_delivery_ack (batch) VALUES ('not a batch'), ('" + good.to_string() +
       "')");
  // Reading also cleans up: the row that does not parse is deleted here, as the table check below
  // shows, and does not fail the call.
  auto pending = history::pending_delivery_batches(db);
  ASSERT_TRUE(pending) << pending.error().describe();
  EXPECT_EQ(*pending, std::vector<Uuid>{good});
  EXPECT_EQ(batches(), std::vector<std::string>{good.to_string()});
  ASSERT_TRUE(history::clear_delivery_batches(db));
  EXPECT_TRUE(batches().empty());
}

TEST_F(SyncPages, LatestAiReplyAndRecalledSeqs) {
  EXPECT_EQ(history::latest_ai_seq(db).value(), 0);
  EXPECT_TRUE(history::recalled_seqs(db).value().empty());
  auto ai = message(3, 1, "answer");
  ai.ai_provider = records::AiProvider::Grok;
  // The recalls arrive for message 2 and then message 1, yet the list comes back ascending by
  // message seq. The AI reply is 3, not the highest seq 4.
  store({message(1, 1, "a"), message(2, 1, "b"), ai, message(4, 1, "c")}, {{5, 2}, {6, 1}});
  EXPECT_EQ(history::latest_ai_seq(db).value(), 3);
  EXPECT_EQ(history::recalled_seqs(db).value(), (std::vector<std::int64_t>{1, 2}));
}

TEST(ClockEstimate, MidpointOffsetSaturatingAtTheEnds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Elapsed is 101, half of it rounds down to 50, so the midpoint is 1050 and the offset 10000 -
  // 1050 = 8950. In the next case elapsed is -1000 and the midpoint 1500.
  EXPECT_EQ(history::estimate_clock_offset(1000, 1101, 10000), 8950);
  EXPECT_EQ(history::estimate_clock_offset(2000, 1000, 5000),
            3500);  // the local clock stepped back
  EXPECT_EQ(history::estimate_clock_offset(0, 0, kMin), kMin);
  // elapsed saturates at kMax, so the midpoint is kMin + kMax / 2
  EXPECT_EQ(history::estimate_clock_offset(kMin, kMax, 0), (std::int64_t{1} << 62) + 1);
  EXPECT_EQ(history::estimate_clock_offset(-10, -10, kMax), kMax);
  EXPECT_EQ(history::server_clock_at(0, 1234), 1234);
  // The two arguments are added, and a sum beyond either end of the range stays at that end
  // instead of overflowing.
  EXPECT_EQ(history::server_clock_at(kMax, 1), kMax);
  EXPECT_EQ(history::server_clock_at(kMin + 5, -10), kMin);
}

}  // namespace
}  // namespace pelnix::testing
