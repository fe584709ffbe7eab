/*
 * Runs SQL conditions with JSON paths against message payloads stored in an in-memory database.
 * The fixture opens a new database for each test, applies the schema and inserts five messages;
 * the tests then select rows by path, order them by creation time, or rewrite payloads in SQL and
 * read them back as records. The seq numbers 1 to 5 given in SetUp are what the expected lists
 * refer to.
 */
#include <gtest/gtest.h>

#include "core/json/uuid_text.hpp"
#include "core/records/messages.hpp"
#include "core/store/history_schema.hpp"
#include "core/store/sqlite.hpp"

// The history's queries read the stored message payloads by JSON path; these run those paths
// over payloads as message_to_json writes them, in the history's own schema.

namespace pelnix::records {
namespace {

// Dereferences without a check, and the constants below call it while the program starts, so a
// malformed literal would break the run before any test begins.
Uuid id(const char* text) {
  return *json::parse_uuid_text(text);
}

const User kAnn{id("0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a"), "ann"};
const User kBob{id("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"), "bob"};
const Uuid kConversation = id("5f6e7d8c-9b0a-4f1e-8d2c-3b4a5f6e7d8c");

class StoredPaths : public ::testing::Test {
 protected:
  // A fatal failure here, or in insert, keeps GoogleTest from running the test body, so the tests
  // may take the five rows for granted.
  void SetUp() override {
    auto opened = store::Database::open_memory();
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(store::apply_history_schema(*db_).has_value());

    Message text{1,     kConversation, kAnn, -5, "hello", std::nullopt, std::nullopt,
                 false, std::nullopt};
    // The creation time is 2^53 + 1, the smallest positive integer that a double cannot hold.
    Message file{2,
                 kConversation,
                 kBob,
                 9007199254740993,
                 std::nullopt,
                 Attachment{id("d4c3b2a1-0f9e-4d8c-9b7a-6f5e4d3c2b1a"), "Report.PDF",
                            AttachmentKind::File, 5, "ab"},
                 std::nullopt,
                 false,
                 std::nullopt};
    // Copied from the file message, so it keeps Bob as its sender and differs only in the members
    // set below.
    Message folder = file;
    folder.seq = 3;
    folder.created_at = 7;
    folder.attachment->id = id("c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f");
    folder.attachment->kind = AttachmentKind::Folder;
    folder.attachment->name = "photos";
    // The final 1 makes this message a reply to seq 1, which the recall test looks for later.
    Message ai{4, kConversation, kAnn, 8, "answer", std::nullopt, AiProvider::DeepSeek, false, 1};
    Message recalled{5,    kConversation, kBob, 9, std::nullopt, std::nullopt, std::nullopt,
                     true, std::nullopt};
    for (const Message& m : {text, file, folder, ai, recalled}) insert(m);
  }

  void insert(const Message& m) {
    auto s = db_->prepare(
        "INSERT INTO inbox (seq, conversation_id, payload, attachment_id) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(s.has_value());
    s->bind(1, m.seq).bind(2, m.conversation_id.to_string()).bind(3, message_to_json(m));
    // The attachment's id is stored in its own column besides the payload, and is NULL for a
    // message without one.
    s->bind(4,
            m.attachment ? std::optional<std::string>(m.attachment->id.to_string()) : std::nullopt);
    ASSERT_TRUE(s->run().has_value());
  }

  // The seq of every row the condition holds for, ascending; `arg` is bound to its one parameter.
  std::vector<std::int64_t> seqs_where(const std::string& condition,
                                       std::optional<std::string> arg = {}) {
    // The condition becomes part of the SQL text, so it must be a valid expression with one
    // parameter when arg is given and none otherwise.
    auto s = db_->prepare("SELECT seq FROM inbox WHERE " + condition + " ORDER BY seq");
    // EXPECT is used because ASSERT cannot return from a function that yields a value. A step that
    // fails later ends the loop like the last row does, and shows as a list that is too short.
    EXPECT_TRUE(s.has_value()) << condition;
    if (!s) return {};
    if (arg) s->bind(1, *arg);
    std::vector<std::int64_t> out;
    while (s->step().value_or(false)) out.push_back(s->int64(0));
    return out;
  }

  std::optional<store::Database> db_;
};

TEST_F(StoredPaths, FiltersOfTheHistoryQueries) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(seqs_where("json_extract(payload, '$.sender.id') = ?", kBob.id.to_string()),
            (V{2, 3, 5}));
  EXPECT_EQ(seqs_where("json_extract(payload, '$.attachment.kind') = ?", "file"), (V{2}));
  EXPECT_EQ(seqs_where("json_extract(payload, '$.attachment.kind') = ?", "folder"), (V{3}));
  // Both sides are lowered, so "report" finds "Report.PDF". Without an attachment the path yields
  // NULL, and such a row never passes the comparison.
  EXPECT_EQ(seqs_where("instr(lower(json_extract(payload, '$.attachment.name')), lower(?)) > 0",
                       "report"),
            (V{2}));
  // SQLite extracts JSON true and false as the integers 1 and 0.
  EXPECT_EQ(seqs_where("json_extract(payload, '$.recalled') = 1"), (V{5}));
  EXPECT_EQ(seqs_where("json_extract(payload, '$.recalled') = 0"), (V{1, 2, 3, 4}));
  EXPECT_EQ(seqs_where("json_type(payload, '$.ai_provider') = 'text'"), (V{4}));
  EXPECT_EQ(seqs_where("json_extract(payload, '$.ai_provider') = ?", "deep_seek"), (V{4}));
  // json_type gives 'null' only for a key that is present with a null value; for an absent key it
  // gives SQL NULL. The match therefore depends on message_to_json writing the text key even when
  // there is no text.
  EXPECT_EQ(seqs_where("json_type(payload, '$.text') = 'null'"), (V{2, 3, 5}));
  EXPECT_EQ(seqs_where("json_extract(payload, '$.created_at') >= 7"), (V{2, 3, 4, 5}));
}

TEST_F(StoredPaths, CreationTimesAreIntegersThatOrderPages) {
  // Above 2^53 an integer would lose digits if it were stored as a double.
  auto s = db_->prepare(
      "SELECT json_type(payload, '$.created_at'), json_extract(payload, '$.created_at') FROM inbox "
      "ORDER BY json_extract(payload, '$.created_at') DESC, seq DESC");
  ASSERT_TRUE(s.has_value());
  std::vector<std::int64_t> times;
  while (s->step().value_or(false)) {
    EXPECT_EQ(s->text(0), "integer");
    times.push_back(s->int64(1));
  }
  // As a double the first time would come back as 9007199254740992. The negative time sorts last.
  EXPECT_EQ(times, (std::vector<std::int64_t>{9007199254740993, 9, 8, 7, -5}));
}

TEST_F(StoredPaths, ARecallRewriteReadsBackKeepingProviderAndQuote) {
  // json('true') stores a JSON boolean, where a bare 1 would store a number. A SQL NULL becomes
  // JSON null, so the keys stay in the payload and the members not named here are untouched.
  ASSERT_TRUE(
      db_->exec(
             "UPDATE inbox SET attachment_id = NULL, payload = json_set(payload, '$.text', NULL, "
             "'$.attachment', NULL, '$.recalled', json('true')) WHERE seq IN (2, 4)")
          .has_value());
  auto s = db_->prepare("SELECT payload FROM inbox WHERE seq IN (2, 4) ORDER BY seq");
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> payloads;
  while (s->step().value_or(false)) payloads.emplace_back(s->text(0));
  auto messages = collect_messages(payloads);
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  ASSERT_EQ(messages->size(), 2u);
  for (const Message& m : *messages) {
    EXPECT_TRUE(m.recalled);
    EXPECT_FALSE(m.text.has_value());
    EXPECT_FALSE(m.attachment.has_value());
  }
  // Index 1 is seq 4, the answer, because the rows were selected in order of seq.
  EXPECT_EQ((*messages)[1].ai_provider, AiProvider::DeepSeek);
  EXPECT_EQ((*messages)[1].reply_to, 1);
  // Seq 5 was recalled from the start, so it joins the two rewritten rows.
  EXPECT_EQ(seqs_where("json_extract(payload, '$.recalled') = 1"),
            (std::vector<std::int64_t>{2, 4, 5}));
}

}  // namespace
}  // namespace pelnix::records
