/*
 * Gives the history tests a fresh in-memory database with the history schema applied, and builders
 * for the records they put into it. Messages and recalls enter through the real sync-page storing,
 * so tests see rows as the sync pass writes them; plain SQL is there for states that a page does
 * not produce. The builders fill in valid defaults, and a test changes just the field it is about.
 */
#pragma once

// An in-memory history with the real schema, and a few messages to put into it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history/sync_pass.hpp"
#include "core/json/uuid_text.hpp"
#include "core/records/messages.hpp"
#include "core/store/history_schema.hpp"
#include "core/store/sqlite.hpp"

namespace pelnix::testing {

inline Uuid uuid(std::string_view text) {
  return json::parse_uuid_text(text).value();
}

inline const records::User kMe{uuid("00000000-0000-4000-8000-00000000000a"), "me"};
inline const records::User kPeer{uuid("00000000-0000-4000-8000-00000000000b"), "peer"};
inline const Uuid kChat = uuid("00000000-0000-4000-8000-0000000000c1");
inline const Uuid kOtherChat = uuid("00000000-0000-4000-8000-0000000000c2");

// The bytes at 6 and 8 mark the id as a version 4 UUID. Attachments built with the same `id_byte`
// have the same id, so a test that looks one up by id passes different bytes.
inline records::Attachment attachment(std::string name, std::uint8_t id_byte = 1) {
  records::Attachment a;
  a.id.bytes[0] = id_byte;
  a.id.bytes[6] = 0x40;
  a.id.bytes[8] = 0x80;
  a.name = std::move(name);
  a.size = 1000;
  a.sha256 = std::string(64, 'a');
  return a;
}

inline records::Message message(std::int64_t seq, std::int64_t created_at,
                                std::optional<std::string> text, const Uuid& conversation = kChat,
                                const records::User& sender = kPeer) {
  records::Message m;
  m.seq = seq;
  m.conversation_id = conversation;
  m.sender = sender;
  m.created_at = created_at;
  m.text = std::move(text);
  return m;
}

class HistoryFixture : public ::testing::Test {
 protected:
  HistoryFixture() : db(store::Database::open_memory().value()) {
    EXPECT_TRUE(store::apply_history_schema(db));
  }

  // Stores the messages (and recalls) as one sync page would.
  void store(std::vector<records::Message> messages,
             std::vector<records::MessageRecall> recalls = {}) {
    records::SyncPage page;
    page.messages = std::move(messages);
    page.recalls = std::move(recalls);
    // Read again on every call, so that a test can store several pages in a row, such as messages
    // first and their recalls in a second call.
    auto cursor = history::read_sync_cursor(db).value();
    auto stored = history::store_sync_page(db, page, cursor);
    ASSERT_TRUE(stored) << stored.error().describe();
  }

  void exec(const std::string& sql) {
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << r.error().describe();
  }

  // Returns the first column of the first row, so the statement must yield at least one row, as a
  // count(*) does.
  std::int64_t count(const std::string& sql) {
    auto s = db.prepare(sql).value();
    EXPECT_TRUE(s.step().value());
    return s.int64(0);
  }

  // A test may assign a new database here to start over, but then has to apply the schema itself.
  store::Database db;
};

// The seqs of a page's items, in order.
inline std::vector<std::int64_t> seqs(const records::Page& page) {
  std::vector<std::int64_t> out;
  for (const auto& m : page.items) out.push_back(m.seq);
  return out;
}

}  // namespace pelnix::testing
