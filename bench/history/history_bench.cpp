// The history under load, on real files in WAL mode as the application opens them:
//
// - SyncWrite/100000: 100,000 messages in pages of 100 written by store_sync_page into a fresh
//   history; BareInserts/100000 writes the same rows with one prepared insert per row and one
//   transaction per page, the floor any page writer pays. Compare items_per_second (wall time:
//   each page is one durable commit).
// - MessagesPage/<rows>/<kind>: one `messages` page of one conversation in a history of 100,000
//   or 1,000,000 messages over 10 conversations: the newest page, a page from a cursor in the
//   middle, a search that matches every message, and a search that matches none (a scan of the
//   whole conversation).
// - ConversationList/<hidden>: the conversation list of the 1,000,000-message history with 1,000
//   hidden messages against the same with 10.
// - SyncPageDirectory/<messages>: a sync page with a 10,000-conversation directory, against
//   BareDirectoryUpsert/<messages> (the same inserts and one upsert of the same directory text).
// - LongConversationSearch: a search matching nothing in a conversation of 10,000 messages
//   inside a history of 1,000,000.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/history/numbered.hpp"
#include "core/history/directory_previews.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/sync_pass.hpp"
#include "core/records/directory.hpp"
#include "core/records/messages.hpp"
#include "core/store/history_schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/random.hpp"

namespace {

using namespace pelnix;
namespace fs = std::filesystem;

constexpr int kConversations = 10;

using bench::numbered;

const records::User& sender(std::int64_t seq) {
  static const records::User users[] = {{numbered(1, 0xa0), "alice"},
                                        {numbered(2, 0xa0), "bob_the_builder"}};
  return users[seq % 2];
}

// Message `seq`: spread over the conversations, a sentence of text, every 20th a file instead.
records::Message make_message(std::int64_t seq) {
  records::Message m;
  m.seq = seq;
  m.conversation_id = numbered(static_cast<std::uint32_t>(seq % kConversations), 0xc0);
  m.sender = sender(seq);
  m.created_at = 1'700'000'000'000 + seq * 1000;
  if (seq % 20 == 0) {
    records::Attachment a;
    a.id = numbered(static_cast<std::uint32_t>(seq), 0xf0);
    a.name = "holiday photo " + std::to_string(seq) + ".jpg";
    a.size = 1'234'567;
    a.sha256 = std::string(64, 'e');
    m.attachment = a;
  } else {
    m.text = "Message number " + std::to_string(seq) +
             ": see you at the station at seven, bring the tickets";
  }
  if (seq % 7 == 0) m.reply_to = seq - 3;
  return m;
}

records::SyncPage make_page(std::int64_t first_seq, int count) {
  records::SyncPage page;
  for (int i = 0; i < kConversations; ++i) {
    records::Conversation c;
    c.id = numbered(static_cast<std::uint32_t>(i), 0xc0);
    c.members = {sender(0), sender(1)};
    c.preview = "see you at the station";
    page.directory.conversations.push_back(c);
  }
  page.directory.contacts = {sender(1)};
  for (int i = 0; i < count; ++i) page.messages.push_back(make_message(first_seq + i));
  page.server_time = 1'700'000'000'000;
  page.delivery_batch = Uuid::new_v4();
  return page;
}

struct TempHistory {
  fs::path dir = fs::temp_directory_path() / ("pelnix-bench-" + random_alphanumeric(8));
  store::Database db;
  TempHistory() : db(open(dir)) {}
  ~TempHistory() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static store::Database open(const fs::path& dir) {
    fs::create_directories(dir);
    auto db = store::Database::open(dir / "chat.sqlite3").value();
    db.set_busy_timeout_ms(5000);
    (void)store::configure_history_connection(db);
    (void)store::apply_history_schema(db);
    return db;
  }
};

constexpr int kPageSize = 100;

void SyncWrite(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0)) / kPageSize;
  std::vector<records::SyncPage> input;
  for (int p = 0; p < pages; ++p) input.push_back(make_page(1 + p * kPageSize, kPageSize));
  for (auto _ : state) {
    state.PauseTiming();
    auto history = std::make_unique<TempHistory>();
    history::SyncCursor cursor;
    state.ResumeTiming();
    for (const auto& page : input) {
      auto r = history::store_sync_page(history->db, page, cursor);
      if (!r) state.SkipWithError(r.error().describe().c_str());
    }
    state.PauseTiming();
    history.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SyncWrite)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BareInserts(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0)) / kPageSize;
  struct Row {
    std::int64_t seq;
    std::string conversation, payload;
    std::optional<std::string> attachment;
  };
  std::vector<Row> rows;
  for (std::int64_t seq = 1; seq <= state.range(0); ++seq) {
    auto m = make_message(seq);
    rows.push_back({seq, m.conversation_id.to_string(), records::message_to_json(m),
                    m.attachment ? std::optional(m.attachment->id.to_string()) : std::nullopt});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto history = std::make_unique<TempHistory>();
    auto& db = history->db;
    auto insert = db.prepare(
                        "INSERT INTO inbox (seq, conversation_id, payload, attachment_id) VALUES "
                        "(?, ?, ?, ?)")
                      .value();
    state.ResumeTiming();
    for (int p = 0; p < pages; ++p) {
      (void)db.exec("BEGIN IMMEDIATE");
      for (int i = p * kPageSize; i < (p + 1) * kPageSize; ++i) {
        const Row& r = rows[i];
        insert.bind(1, r.seq).bind(2, r.conversation).bind(3, r.payload).bind(4, r.attachment);
        if (!insert.run()) state.SkipWithError("insert failed");
        insert.reset();
      }
      (void)db.exec("COMMIT");
    }
    state.PauseTiming();
    insert = store::Statement();
    history.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BareInserts)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A new history of messages 1..`rows` written straight into the tables in one transaction,
// each first passed to `adjust` (which may move it to another conversation), with a few hidden
// messages as a real history has, analysed and checkpointed.
std::unique_ptr<TempHistory> written_history(std::int64_t rows,
                                             void (*adjust)(records::Message&) = nullptr) {
  auto history = std::make_unique<TempHistory>();
  auto& db = history->db;
  auto insert = db.prepare(
                      "INSERT INTO inbox (seq, conversation_id, payload, attachment_id) VALUES "
                      "(?, ?, ?, ?)")
                    .value();
  (void)db.exec("BEGIN");
  for (std::int64_t seq = 1; seq <= rows; ++seq) {
    auto m = make_message(seq);
    if (adjust) adjust(m);
    insert.bind(1, seq).bind(2, m.conversation_id.to_string()).bind(3, records::message_to_json(m));
    insert.bind(4, m.attachment ? std::optional(m.attachment->id.to_string()) : std::nullopt);
    (void)insert.run();
    insert.reset();
  }
  (void)db.exec("COMMIT");
  (void)db.exec(
      "INSERT INTO hidden_messages (seq, attachment_id) SELECT seq, attachment_id FROM inbox "
      "WHERE seq % 997 = 0");
  (void)db.exec("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);");
  return history;
}

// One filled history per size, kept for every page benchmark of that size.
TempHistory& filled_history(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<TempHistory>> histories;
  auto& slot = histories[rows];
  if (!slot) slot = written_history(rows);
  return *slot;
}

enum Kind { Newest, Middle, SearchAll, SearchNone };

void MessagesPage(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const auto kind = static_cast<Kind>(state.range(1));
  auto& db = filled_history(rows).db;
  const Uuid chat = numbered(3, 0xc0);
  std::optional<std::int64_t> before;
  std::optional<std::string_view> search;
  if (kind == Middle) before = rows / 2 + 3;  // a message of conversation 3
  if (kind == SearchAll) search = "STATION";
  if (kind == SearchNone) search = "airport";
  for (auto _ : state) {
    auto page = history::query_messages(db, chat, before, search);
    if (!page) state.SkipWithError(page.error().describe().c_str());
    if (kind != SearchNone && page && page->items.size() != 60) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(MessagesPage)
    ->ArgsProduct({{100'000, 1'000'000}, {Newest, Middle, SearchAll, SearchNone}})
    ->ArgNames({"rows", "kind"})
    ->Unit(benchmark::kMicrosecond);

// The conversation list of the 1,000,000-message history with `hidden` messages hidden, spread
// evenly (every 1000th with 1,000): ten conversations with 20 unread messages each, the newest
// of them hidden in one. The same list with 10 hidden is the baseline.
void ConversationList(benchmark::State& state) {
  const std::int64_t rows = 1'000'000;
  auto& db = filled_history(rows).db;
  const std::int64_t every = rows / state.range(0);
  (void)db.exec(
      "DELETE FROM hidden_messages; INSERT INTO hidden_messages (seq, attachment_id) "
      "SELECT seq, attachment_id FROM inbox WHERE seq % " +
      std::to_string(every) + " = 0");
  records::SyncPage page;
  for (int i = 0; i < kConversations; ++i) {
    records::Conversation c;
    c.id = numbered(static_cast<std::uint32_t>(i), 0xc0);
    c.members = {sender(0), sender(1)};
    c.latest_seq = rows - (kConversations - i) % kConversations;
    c.preview_seq = c.latest_seq;
    c.preview = "see you at the station";
    c.unread = 20;
    c.read_through = c.latest_seq - 20 * kConversations;
    page.directory.conversations.push_back(c);
  }
  history::SyncCursor cursor = history::read_sync_cursor(db).value();
  (void)history::store_sync_page(db, page, cursor);
  const Uuid me = numbered(9, 0xa0);
  for (auto _ : state) {
    auto list = history::read_directory(db, me);
    if (!list) state.SkipWithError(list.error().describe().c_str());
    benchmark::DoNotOptimize(list);
  }
  (void)db.exec(
      "DELETE FROM hidden_messages; INSERT INTO hidden_messages (seq, attachment_id) "
      "SELECT seq, attachment_id FROM inbox WHERE seq % 997 = 0");
}
BENCHMARK(ConversationList)->Arg(10)->Arg(1000)->ArgName("hidden")->Unit(benchmark::kMicrosecond);

// A directory of 10,000 conversations (about 3.8 MB of JSON); `variant` changes one unread count.
std::string directory_text(int variant) {
  records::Directory d;
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    records::Conversation c;
    c.id = numbered(i, 0xc0);
    c.title = "Conversation " + std::to_string(i) + " of the team planning the station opening";
    c.members = {sender(0), sender(1), {numbered(i, 0xb0), "member_" + std::to_string(i)}};
    c.activity_at = 1'700'000'000'000 + i;
    c.preview = "Message number " + std::to_string(i) +
                ": see you at the station at seven, bring the tickets";
    c.preview_seq = i + 1;
    c.latest_seq = i + 1;
    c.unread = i == 0 ? variant : 0;
    c.read_through = i;
    d.conversations.push_back(c);
  }
  for (std::uint32_t i = 0; i < 500; ++i)
    d.contacts.push_back({numbered(i, 0xb0), "member_" + std::to_string(i)});
  return records::directory_to_json(d);
}

// One sync page into a history whose stored directory has 10,000 conversations, through
// store_sync_page with the directory text as it arrived: /0 the empty page of an idle pass (the
// same directory again), /100 a page of 100 messages whose directory changed. The baseline,
// BareDirectoryUpsert, does in one transaction the same inserts with one prepared statement and
// one upsert of the same directory text.
struct DirectoryPages {
  std::string texts[2] = {directory_text(1), directory_text(2)};
  records::Directory directories[2] = {records::directory_from_json(texts[0]).value(),
                                       records::directory_from_json(texts[1]).value()};
};
const DirectoryPages& directory_pages() {
  static const DirectoryPages pages;
  return pages;
}

void SyncPageDirectory(benchmark::State& state) {
  const auto& input = directory_pages();
  const int count = static_cast<int>(state.range(0));
  TempHistory history;
  history::SyncCursor cursor;
  records::SyncPage first;
  first.directory = input.directories[0];
  (void)history::store_sync_page(history.db, first, cursor, input.texts[0]);
  int turn = 0;
  std::int64_t seq = 1;
  records::SyncPage page;  // refilled while the clock is stopped, so its teardown is not timed
  for (auto _ : state) {
    state.PauseTiming();
    const int which = count == 0 ? 0 : (++turn) % 2;
    page.directory = input.directories[which];
    page.messages.clear();
    for (int i = 0; i < count; ++i) page.messages.push_back(make_message(seq++));
    state.ResumeTiming();
    auto r = history::store_sync_page(history.db, page, cursor, input.texts[which]);
    if (!r) state.SkipWithError(r.error().describe().c_str());
  }
}
BENCHMARK(SyncPageDirectory)
    ->Arg(0)
    ->Arg(100)
    ->ArgName("messages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BareDirectoryUpsert(benchmark::State& state) {
  const auto& input = directory_pages();
  const int count = static_cast<int>(state.range(0));
  TempHistory history;
  auto& db = history.db;
  auto insert =
      db.prepare(
            "INSERT INTO inbox (seq, conversation_id, payload, attachment_id) VALUES (?, ?, ?, ?)")
          .value();
  auto upsert =
      db.prepare(
            "INSERT INTO directory (id, payload) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET "
            "payload = excluded.payload")
          .value();
  (void)upsert.bind(1, input.texts[0]).run();
  upsert.reset();
  int turn = 0;
  std::int64_t seq = 1;
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  std::vector<records::Message> messages;
  for (auto _ : state) {
    state.PauseTiming();
    const int which = count == 0 ? 0 : (++turn) % 2;
    rows.clear();
    messages.clear();
    for (int i = 0; i < count; ++i) {
      messages.push_back(make_message(seq++));
      const auto& m = messages.back();
      rows.emplace_back(records::message_to_json(m),
                        m.attachment ? std::optional(m.attachment->id.to_string()) : std::nullopt);
    }
    state.ResumeTiming();
    (void)db.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < count; ++i) {
      const auto& m = messages[i];
      insert.bind(1, m.seq)
          .bind(2, m.conversation_id.to_string())
          .bind(3, rows[i].first)
          .bind(4, rows[i].second);
      if (!insert.run()) state.SkipWithError("insert failed");
      insert.reset();
    }
    if (!upsert.bind(1, input.texts[which]).run()) state.SkipWithError("upsert failed");
    upsert.reset();
    (void)db.exec("COMMIT");
  }
}
BENCHMARK(BareDirectoryUpsert)
    ->Arg(0)
    ->Arg(100)
    ->ArgName("messages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The substring search of one conversation of 10,000 messages in a history of 1,000,000 (the
// other 990,000 over ten conversations), matching none of them: every row of the conversation
// is read and tested.
TempHistory& long_conversation_history() {
  static std::unique_ptr<TempHistory> slot;
  if (!slot) {
    slot = written_history(1'000'000, [](records::Message& m) {
      if (m.seq % 100 == 0) m.conversation_id = numbered(99, 0xc0);
    });
  }
  return *slot;
}

void LongConversationSearch(benchmark::State& state) {
  auto& db = long_conversation_history().db;
  const Uuid chat = numbered(99, 0xc0);
  for (auto _ : state) {
    auto page = history::query_messages(db, chat, std::nullopt, std::string_view("airport"));
    if (!page || !page->items.empty()) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(LongConversationSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
