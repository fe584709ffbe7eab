// The transfer commands' limits and locks against slow chunks: two running at most, pausing and
// discarding while a chunk is under way, and sign-out in the middle of a chunk, which neither
// waits for.

#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

using Limits = TransferFixture;

std::string slow_chunks(const Uuid& id, std::string_view method, int delay_ms,
                        std::string_view offset = {}) {
  std::string where =
      offset.empty()
          ? R"("path_prefix":"/v1/files/)" + id.to_string() + "/chunks/\""
          : R"("path":"/v1/files/)" + id.to_string() + "/chunks/" + std::string(offset) + "\"";
  return "{" + where + R"(,"method":")" + std::string(method) +
         R"(","kind":"pass","times":-1,"delay_ms":)" + std::to_string(delay_ms) + "}";
}

TEST_F(Limits, TwoTransfersRunAtATime) {
  std::vector<StoredTransfer> ups;
  for (int i = 0; i < 3; ++i) {
    ups.push_back(staged_upload(*alice, pattern(3'000'000, i)));
    service.add_fault(slow_chunks(ups.back().transfer.attachment.id, "PUT", 400));
  }
  ASSERT_TRUE(resume(alice, key(ups[0])));
  ASSERT_TRUE(resume(alice, key(ups[1])));
  auto third = resume(alice, key(ups[2]));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "Pause a running transfer or wait for it to finish");
  // Resuming a running one returns it as stored and starts nothing.
  auto again = resume(alice, key(ups[0]));
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("\"status\":\"running\""), std::string::npos);
  EXPECT_EQ(running_count(*alice), 2u);

  // The creating commands still store a new transfer then; it waits, paused, without a worker.
  StoredTransfer waiting = staged_upload(*alice, pattern(10));
  auto view = run_sync(rt.executor(), [&]() -> awaitable<Result<records::Transfer>> {
    auto running = co_await alice->transfers.running.lock();
    co_return co_await transfer::start_transfer(rt, session::shared_transfers(alice), *running,
                                                waiting);
  });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, TransferStatus::Paused);
  EXPECT_EQ(row(*alice, key(waiting)).transfer.status, TransferStatus::Paused);

  ASSERT_TRUE(pause(*alice, key(ups[0])));
  ASSERT_TRUE(runtime::testing::eventually([&] { return running_count(*alice) == 1; }));
  EXPECT_EQ(row(*alice, key(ups[0])).transfer.status, TransferStatus::Paused);
  EXPECT_TRUE(resume(alice, key(ups[2])));
  service.clear_faults();
  wait_idle(*alice);
  EXPECT_EQ(row(*alice, key(ups[1])).transfer.status, TransferStatus::Complete);
  EXPECT_EQ(row(*alice, key(ups[2])).transfer.status, TransferStatus::Complete);
  EXPECT_TRUE(pause(*alice, {Uuid::new_v4(), Direction::Upload}));  // unknown: nothing to do
}

// Pausing abandons the chunk under way, which does not count; discarding needs the worker to have
// stopped.
TEST_F(Limits, PauseDuringASlowChunkThenDiscard) {
  StoredTransfer up = staged_upload(*alice, pattern(3'000'000));
  service.add_fault(slow_chunks(up.transfer.attachment.id, "PUT", 30000, "1048576"));
  ASSERT_TRUE(resume(alice, key(up)));
  ASSERT_TRUE(
      seen("PUT", "/v1/files/" + up.transfer.attachment.id.to_string() + "/chunks/1048576"));
  auto early = discard(*alice, key(up));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Pause the transfer before discarding it");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pause(*alice, key(up)));
  wait_idle(*alice);
  // Long before the service would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
  StoredTransfer paused = row(*alice, key(up));
  EXPECT_EQ(paused.transfer.status, TransferStatus::Paused);
  EXPECT_EQ(paused.transfer.received, 1'048'576u);
  EXPECT_EQ(chunks("PUT", up.transfer.attachment.id).size(), 2u);

  // An upload's discard asks the service first and keeps everything when that fails.
  const std::string file = "/v1/files/" + up.transfer.attachment.id.to_string();
  std::int64_t fault =
      service.add_fault(R"({"path":")" + file + R"(","method":"DELETE","kind":"drop","times":-1})");
  auto unreachable = discard(*alice, key(up));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(
      unreachable.error().message(),
      "Could not reach the Pelnix server. Check your connection and that the server is online.");
  EXPECT_TRUE(fs::exists(transfer_part_path(*alice, key(up))));
  EXPECT_EQ(row(*alice, key(up)).transfer.received, 1'048'576u);
  service.remove_fault(fault);

  ASSERT_TRUE(discard(*alice, key(up)));
  EXPECT_FALSE(fs::exists(transfer_part_path(*alice, key(up))));
  EXPECT_EQ(run_sync(rt.executor(),
                     transfer::load_transfer(*alice, up.transfer.attachment.id, Direction::Upload))
                .value(),
            std::nullopt);
  auto gone = discard(*alice, key(up));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "This transfer is unavailable");
  auto resumed = resume(alice, key(up));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "This transfer is unavailable");
}

TEST_F(Limits, DiscardingDownloadsAndFinishedTransfers) {
  StoredTransfer up = shared_file(pattern(1000));
  auto finished = discard(*alice, key(up));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "This transfer is already complete");

  StoredTransfer down = download_of(up, data / "never-written.bin");
  write_file(data / "never-written.bin", "the user's own file");
  service.clear_requests();
  ASSERT_TRUE(discard(*bob, key(down)));  // no partial file: no error either
  EXPECT_TRUE(service.requests({}, "DELETE").empty());
  EXPECT_EQ(read_file(data / "never-written.bin"), "the user's own file");
}

// The service answers 404 for an upload whose start it never took: nothing to remove there, so
// the discard goes on here and the row stops counting towards the limit.
TEST_F(Limits, AnUploadTheServiceNeverRegisteredIsDiscarded) {
  struct Case {
    const char* name;
    std::string start_fault;  // on the upload start, when the upload is resumed first
  };
  const std::vector<Case> cases = {
      {"never started", ""},
      {"start dropped", R"("kind":"drop")"},
      {"start refused",
       R"("kind":"status","status":400,"error":"This file name cannot be shared.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredTransfer up = staged_upload(*alice, pattern(2000));
    if (!c.start_fault.empty()) {
      service.add_fault(R"({"path":"/v1/conversations/)" + conversation.to_string() +
                        R"(/uploads",)" + c.start_fault + "}");
      ASSERT_TRUE(resume(alice, key(up)));
      wait_idle(*alice);
      ASSERT_EQ(row(*alice, key(up)).transfer.status, TransferStatus::Failed);
    }
    service.clear_requests();
    auto discarded = discard(*alice, key(up));
    ASSERT_TRUE(discarded) << discarded.error().describe();
    EXPECT_TRUE(runtime::testing::eventually([&] {
      auto deletes = service.requests({}, "DELETE");
      return deletes.size() == 1 && deletes[0].status == "404";
    }));
    EXPECT_FALSE(fs::exists(transfer_part_path(*alice, key(up))));
    EXPECT_EQ(run_sync(rt.executor(), transfer::load_transfer(*alice, up.transfer.attachment.id,
                                                              Direction::Upload))
                  .value(),
              std::nullopt);
  }
}

// Sign-out abandons the chunk under way, records the last whole one, and closes the session to
// everything after.
TEST_F(Limits, SignOutDuringAChunk) {
  StoredTransfer up = shared_file(pattern(3'000'000));
  StoredTransfer down = download_of(up, data / "copy.bin");
  service.add_fault(slow_chunks(up.transfer.attachment.id, "GET", 30000, "1048576"));
  ASSERT_TRUE(resume(bob, key(down)));
  ASSERT_TRUE(
      seen("GET", "/v1/files/" + up.transfer.attachment.id.to_string() + "/chunks/1048576"));
  const auto asked = std::chrono::steady_clock::now();
  run_sync(rt.executor(), transfer::stop_transfers(bob->transfers));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
  StoredTransfer stopped = row(*bob, key(down));
  EXPECT_EQ(stopped.transfer.status, TransferStatus::Paused);
  EXPECT_EQ(stopped.transfer.received, 1'048'576u);
  EXPECT_EQ(fs::file_size(transfer_part_path(*bob, key(down))), 1'048'576u);
  EXPECT_EQ(running_count(*bob), 0u);

  for (auto refused : {resume(bob, key(down)), discard(*bob, key(down))}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The session has ended");
  }
  auto chunk =
      run_sync(rt.executor(), transfer::files_request(*bob, up.transfer.attachment.id, 0, 10));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "The session has ended");

  // The next sign-in offers it for resuming, from the chunk that was abandoned.
  service.clear_faults();
  service.clear_requests();
  ChatClientRef again = reopen(bob);
  bob = again;
  ASSERT_TRUE(resume(bob, key(down)));
  wait_idle(*bob);
  EXPECT_EQ(row(*bob, key(down)).transfer.status, TransferStatus::Complete);
  EXPECT_EQ(chunks("GET", up.transfer.attachment.id).front().first, "1048576");
  EXPECT_EQ(read_file(data / "copy.bin"), pattern(3'000'000));
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
