// The transfer table of a signed-in client: rows by key, the pending limit, the listing with its
// sharers and its rules for hidden and recalled messages, and the repair at the next opening.

#include <functional>

#include "core/history/history_queries.hpp"
#include "core/history/sync_pass.hpp"
#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

class TransferTable : public TransferFixture {
 protected:
  std::vector<records::Transfer> listed(ChatClient& who) {
    auto list = run_sync(rt.executor(), transfer::list_transfers(who));
    EXPECT_TRUE(list) << list.error().describe();
    return list ? *list : std::vector<records::Transfer>{};
  }
  std::vector<Uuid> listed_ids(ChatClient& who) {
    std::vector<Uuid> ids;
    for (const auto& t : listed(who)) ids.push_back(t.attachment.id);
    return ids;
  }
  Result<> pending(ChatClient& who) {
    return run_sync(rt.executor(), transfer::check_pending_transfers(who));
  }
  StoredTransfer with_status(Direction d, TransferStatus s) {
    StoredTransfer r = record(d, "abc");
    r.transfer.status = s;
    if (s == TransferStatus::Complete) r.transfer.received = 3;
    return r;
  }
  // A message from alice carrying `attachment` into bob's history, as a sync page brings it.
  void deliver(std::int64_t seq, const records::Attachment& attachment) {
    records::SyncPage page;
    records::Message m;
    m.seq = seq;
    m.conversation_id = conversation;
    m.sender = alice->account;
    m.created_at = seq;
    m.attachment = attachment;
    page.messages.push_back(m);
    store_page(page);
  }
  void recall(std::int64_t seq, std::int64_t message_seq) {
    records::SyncPage page;
    page.recalls.push_back({seq, message_seq});
    store_page(page);
  }
  void store_page(const records::SyncPage& page) {
    auto stored = bob->pool->run_blocking([&](store::Database& db) -> Result<> {
      history::SyncCursor cursor = PELNIX_TRY(history::read_sync_cursor(db));
      return history::store_sync_page(db, page, cursor);
    });
    ASSERT_TRUE(stored) << stored.error().describe();
  }
  void hide(std::int64_t seq) {
    auto hidden = bob->pool->run_blocking(
        [&](store::Database& db) { return history::hide_stored_message(db, conversation, seq); });
    ASSERT_TRUE(hidden) << hidden.error().describe();
  }
};

TEST_F(TransferTable, AnUploadAndADownloadOfOneAttachmentAreTwoRows) {
  StoredTransfer up = record(Direction::Upload, "hello");
  EXPECT_EQ(run_sync(rt.executor(),
                     transfer::load_transfer(*alice, up.transfer.attachment.id, Direction::Upload))
                .value(),
            std::nullopt);
  StoredTransfer down = up;
  down.transfer.direction = Direction::Download;
  down.destination = "/tmp/somewhere/hello.txt";
  save(*alice, up);
  save(*alice, down);
  up.transfer.received = 5;
  up.transfer.status = TransferStatus::Failed;
  up.transfer.error = "The service returned an invalid response.";
  save(*alice, up);
  EXPECT_EQ(row(*alice, key(up)), up);
  EXPECT_EQ(row(*alice, key(down)), down);
}

TEST_F(TransferTable, SavingAgainKeepsTheTransfersPlaceInTheList) {
  StoredTransfer first = record(Direction::Upload, "1"), second = record(Direction::Upload, "2");
  save(*alice, first);
  save(*alice, second);
  first.transfer.received = 1;
  save(*alice, first);
  EXPECT_EQ(listed_ids(*alice),
            (std::vector<Uuid>{second.transfer.attachment.id, first.transfer.attachment.id}));
}

TEST_F(TransferTable, EightUnfinishedTransfersRefuseANinth) {
  for (int i = 0; i < 3; ++i)
    save(*alice, with_status(Direction::Download, TransferStatus::Failed));
  for (int i = 0; i < 4; ++i) save(*alice, with_status(Direction::Upload, TransferStatus::Paused));
  for (int i = 0; i < 5; ++i)
    save(*alice, with_status(Direction::Upload, TransferStatus::Complete));
  EXPECT_TRUE(pending(*alice));  // seven unfinished
  StoredTransfer eighth = with_status(Direction::Upload, TransferStatus::Running);
  save(*alice, eighth);
  auto refused = pending(*alice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Finish or discard a transfer first (8 pending maximum)");
  eighth.transfer.status = TransferStatus::Complete;
  save(*alice, eighth);
  EXPECT_TRUE(pending(*alice));
}

TEST_F(TransferTable, TheListFillsInSharers) {
  StoredTransfer up = record(Direction::Upload, "u");
  StoredTransfer orphan = record(Direction::Download, "o");
  StoredTransfer delivered = record(Direction::Download, "d");
  StoredTransfer named = record(Direction::Download, "n");
  named.transfer.sharer = records::User{Uuid::new_v4(), "someone"};
  for (const auto* r : {&up, &orphan, &delivered, &named}) save(*bob, *r);
  deliver(1, delivered.transfer.attachment);
  auto list = listed(*bob);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].sharer, named.transfer.sharer);
  EXPECT_EQ(list[1].sharer, alice->account);  // the message's sender
  EXPECT_EQ(list[2].sharer, std::nullopt);    // no message in the history
  EXPECT_EQ(list[3].sharer, bob->account);    // the account's own upload
  EXPECT_EQ(records::transfer_to_json(list[2]).find("destination"), std::string::npos);
}

// A finished transfer leaves the list when its message is hidden, also when the hidden message
// is recalled afterwards; unfinished ones stay, and so does a finished one whose message is
// recalled without being hidden, or is not in the history at all.
TEST_F(TransferTable, FinishedTransfersOfHiddenMessagesAreNotListed) {
  StoredTransfer hidden_done = with_status(Direction::Download, TransferStatus::Complete);
  StoredTransfer hidden_open = with_status(Direction::Download, TransferStatus::Paused);
  StoredTransfer hidden_recalled = with_status(Direction::Download, TransferStatus::Complete);
  StoredTransfer recalled = with_status(Direction::Download, TransferStatus::Complete);
  StoredTransfer elsewhere = with_status(Direction::Upload, TransferStatus::Complete);
  std::int64_t seq = 0;
  for (const auto* r : {&hidden_done, &hidden_open, &hidden_recalled, &recalled}) {
    save(*bob, *r);
    deliver(++seq, r->transfer.attachment);
  }
  save(*bob, elsewhere);
  hide(1);
  hide(2);
  hide(3);
  recall(5, 3);
  recall(6, 4);
  EXPECT_EQ(listed_ids(*bob),
            (std::vector<Uuid>{elsewhere.transfer.attachment.id, recalled.transfer.attachment.id,
                               hidden_open.transfer.attachment.id}));

  // A later message bringing the recalled attachment's id again takes its place.
  deliver(7, hidden_recalled.transfer.attachment);
  EXPECT_EQ(listed_ids(*bob).size(), 4u);
  hide(7);
  EXPECT_EQ(listed_ids(*bob).size(), 3u);
}

// The `transfers` answer is kept while the history stays as it was, and read again after any
// change of what it lists: a new row, a chunk's progress, a sharer arriving with a message, a
// hidden or recalled message, a deleted row.
TEST_F(TransferTable, TheKeptAnswerFollowsEveryChange) {
  auto reply = [&] {
    auto r = run_sync(rt.executor(), list_transfers_reply(*bob));
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : std::string();
  };
  auto fresh = [&] {
    std::string out = "[";
    for (const auto& t : listed(*bob))
      out += (out.size() > 1 ? "," : "") + records::transfer_to_json(t);
    return out + "]";
  };
  StoredTransfer done = with_status(Direction::Download, TransferStatus::Complete);
  StoredTransfer open = with_status(Direction::Download, TransferStatus::Running);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a new row", [&] { save(*bob, done); }},
      {"another row", [&] { save(*bob, open); }},
      {"a chunk's progress",
       [&] {
         StoredTransfer moved = open;
         moved.transfer.received = 2;
         ASSERT_TRUE(run_sync(rt.executor(), transfer::save_chunk_progress(*bob, moved)));
       }},
      {"a sharer with its message", [&] { deliver(1, done.transfer.attachment); }},
      {"the message hidden", [&] { hide(1); }},
      {"another sharer", [&] { deliver(2, open.transfer.attachment); }},
      {"its message recalled", [&] { recall(3, 2); }},
      {"a row deleted",
       [&] {
         ASSERT_TRUE(run_sync(rt.executor(), transfer::delete_transfer_row(*bob, key(open))));
       }},
  };
  std::string before = reply();
  EXPECT_EQ(before, "[]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string now = reply();
    EXPECT_EQ(now, fresh());
    EXPECT_NE(now, before);
    EXPECT_EQ(reply(), now);  // kept
    before = now;
  }
}

TEST_F(TransferTable, ARowThatDoesNotDecodeFailsItsLoadAndTheWholeList) {
  save(*alice, record(Direction::Upload, "fine"));
  const Uuid broken = Uuid::new_v4();
  ASSERT_TRUE(alice->pool->run_blocking([&](store::Database& db) {
    return db.exec("INSERT INTO transfers (id, direction, payload) VALUES ('" + broken.to_string() +
                   "', 'upload', '{\"attachment\":')");
  }));
  auto loaded = run_sync(rt.executor(), transfer::load_transfer(*alice, broken, Direction::Upload));
  ASSERT_FALSE(loaded);
  auto list = run_sync(rt.executor(), transfer::list_transfers(*alice));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), loaded.error().message());
  EXPECT_EQ(list.error().chain().size(), 1u);  // the reader's own text, nothing added
}

// A payload that is no JSON makes its own row unreadable, and nothing more: the account still
// opens (with its running rows repaired) and new transfers are still counted against the limit.
TEST_F(TransferTable, ARowThatIsNoJsonLocksNeitherTheOpeningNorTheCount) {
  for (const char* payload : {"{\"attachment\":", "not json", ""}) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(alice->pool->run_blocking([&](store::Database& db) -> Result<> {
      PELNIX_TRY(db.exec("DELETE FROM transfers"));
      auto s = PELNIX_TRY(
          db.prepare("INSERT INTO transfers (id, direction, payload) VALUES (?, 'upload', ?)"));
      s.bind(1, Uuid::new_v4().to_string()).bind(2, std::string(payload));
      return s.run();
    }));
    StoredTransfer running = with_status(Direction::Download, TransferStatus::Running);
    save(*alice, running);
    ChatClientRef again = reopen(alice);
    ASSERT_TRUE(again);
    alice = again;
    EXPECT_EQ(row(*alice, key(running)).transfer.status, TransferStatus::Paused);
    auto counted = pending(*alice);
    EXPECT_TRUE(counted) << counted.error().describe();
  }
}

// A kill while the assistant settings were written, while an item was staged, or between the
// staging and the row's save leaves files that no row or write will ever come back for; the
// next opening removes them and nothing else.
TEST_F(TransferTable, WhatAKilledRunLeftIsRemovedAtTheNextOpening) {
  const fs::path profile = profile_directory(*alice);
  const fs::path transfers = alice->transfers_dir;
  auto part = [&](const StoredTransfer& r) { return transfer_part_path(*alice, key(r)); };
  StoredTransfer paused = with_status(Direction::Upload, TransferStatus::Paused);
  StoredTransfer failed = with_status(Direction::Download, TransferStatus::Failed);
  StoredTransfer complete = with_status(Direction::Download, TransferStatus::Complete);
  StoredTransfer unrowed = with_status(Direction::Upload, TransferStatus::Paused);
  for (const auto* r : {&paused, &failed, &complete}) save(*alice, *r);
  const Uuid unreadable = Uuid::new_v4();
  ASSERT_TRUE(alice->pool->run_blocking([&](store::Database& db) {
    return db.exec("INSERT INTO transfers (id, direction, payload) VALUES ('" +
                   unreadable.to_string() + "', 'download', 'not json')");
  }));
  const fs::path unreadable_part = transfers / ("download-" + unreadable.to_string() + ".part");

  const std::vector<std::pair<fs::path, bool>> files = {
      // the file, and whether it stays
      {profile / ".tmpAb12Cd", false},    // assistants.json being replaced
      {transfers / ".tmpXy34Zw", false},  // a staging under way
      {part(unrowed), false},             // staged, its row never saved
      {part(complete), false},            // finished, its final clean-up not done
      {part(paused), true},
      {part(failed), true},
      {unreadable_part, true},
      {profile / "assistants.json", true},
      {profile / ".tmpAb12Cd7", true},  // not a name of ours
      {transfers / "notes.txt", true},
      {transfers / ("upload-" + Uuid::new_v4().to_string() + ".partial"), true},
  };
  for (const auto& [file, stays] : files) write_file(file, "left behind");
  fs::create_directory(transfers / ".tmpFolder");  // only files are taken

  alice = reopen(alice);
  ASSERT_TRUE(alice);
  for (const auto& [file, stays] : files) EXPECT_EQ(fs::exists(file), stays) << file;
  EXPECT_TRUE(fs::is_directory(transfers / ".tmpFolder"));
}

TEST_F(TransferTable, RunningTransfersReadPausedAfterTheNextOpening) {
  StoredTransfer a = with_status(Direction::Upload, TransferStatus::Running);
  a.transfer.received = 2'097'152;
  StoredTransfer b = with_status(Direction::Download, TransferStatus::Failed);
  b.transfer.error = "Could not write the partial download";
  save(*alice, a);
  save(*alice, b);
  ChatClientRef again = reopen(alice);
  StoredTransfer a2 = row(*again, key(a)), b2 = row(*again, key(b));
  EXPECT_EQ(a2.transfer.status, TransferStatus::Paused);
  EXPECT_EQ(a2.transfer.received, 2'097'152u);
  EXPECT_EQ(b2, b);
  alice = again;
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
