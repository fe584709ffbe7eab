// Uploads through the worker against the stand-in service: the chunks it sends, the start
// answers it accepts, and where it goes on.

#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

using Uploads = TransferFixture;
using Chunks = std::vector<std::pair<std::string, std::size_t>>;

TEST_F(Uploads, SendsEveryChunkAtItsOffsetThenCompletesAndDropsTheStagedCopy) {
  const std::string content = pattern(5'000'000);
  StoredTransfer up = staged_upload(*alice, content);
  auto started = resume(alice, key(up));
  ASSERT_TRUE(started) << started.error().describe();
  EXPECT_NE(started->find("\"status\":\"running\""), std::string::npos) << *started;
  wait_idle(*alice);

  StoredTransfer done = row(*alice, key(up));
  EXPECT_EQ(done.transfer.status, TransferStatus::Complete);
  EXPECT_EQ(done.transfer.received, 5'000'000u);
  EXPECT_EQ(done.transfer.error, std::nullopt);
  EXPECT_EQ(chunks("PUT", up.transfer.attachment.id), (Chunks{{"0", 1048576},
                                                              {"1048576", 1048576},
                                                              {"2097152", 1048576},
                                                              {"3145728", 1048576},
                                                              {"4194304", 805696}}));
  EXPECT_EQ(
      service.requests("/v1/files/" + up.transfer.attachment.id.to_string() + "/complete", "POST")
          .size(),
      1u);
  EXPECT_FALSE(fs::exists(transfer_part_path(*alice, key(up))));
  EXPECT_EQ(running_count(*alice), 0u);
}

// What the service says at the start decides where the upload goes on, and only answers that
// fit the file are taken.
TEST_F(Uploads, StartAnswers) {
  struct Case {
    const char* name;
    std::size_t size;
    std::string answer;  // the start's answer in place of the service's; empty: the service's own
    TransferStatus status;
    std::optional<std::string> error;
    std::size_t puts;
    std::size_t completions;
  };
  const std::string invalid = "The service returned an invalid response.";
  const std::vector<Case> cases = {
      {"beyond a chunk boundary", 5'000'000, R"({"received":1500000,"complete":false})",
       TransferStatus::Failed, invalid, 0, 0},
      {"complete with bytes missing", 5'000'000, R"({"received":1048576,"complete":true})",
       TransferStatus::Failed, invalid, 0, 0},
      {"more than the size", 1000, R"({"received":2000,"complete":false})", TransferStatus::Failed,
       invalid, 0, 0},
      {"every byte held, not complete", 5'000'000, R"({"received":5000000,"complete":false})",
       TransferStatus::Complete, std::nullopt, 0, 1},
      {"already complete", 5'000'000, R"({"received":5000000,"complete":true})",
       TransferStatus::Complete, std::nullopt, 0, 0},
      {"an empty file", 0, "", TransferStatus::Complete, std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_faults();
    service.clear_requests();
    StoredTransfer up = staged_upload(*alice, pattern(c.size));
    const std::string id = up.transfer.attachment.id.to_string();
    if (!c.answer.empty()) {
      service.add_fault(R"({"path":"/v1/conversations/)" + conversation.to_string() +
                        R"(/uploads","kind":"status","status":200,"json":)" + c.answer + "}");
      service.add_fault(R"({"path":"/v1/files/)" + id +
                        R"(/complete","kind":"status","status":201,"json":{"seq":1}})");
    }
    ASSERT_TRUE(resume(alice, key(up)));
    wait_idle(*alice);
    StoredTransfer ended = row(*alice, key(up));
    EXPECT_EQ(ended.transfer.status, c.status);
    EXPECT_EQ(ended.transfer.error, c.error);
    EXPECT_EQ(chunks("PUT", up.transfer.attachment.id).size(), c.puts);
    EXPECT_EQ(service.requests("/v1/files/" + id + "/complete", "POST").size(), c.completions);
    EXPECT_EQ(fs::exists(transfer_part_path(*alice, key(up))),
              c.status != TransferStatus::Complete);
  }
}

TEST_F(Uploads, ChunkAnswersThatDoNotFitAndAMissingStagedCopyFailTheTransfer) {
  struct Case {
    const char* name;
    std::string fault;  // on the first chunk
    bool remove_staged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"answer counts the wrong bytes",
       R"("kind":"status","status":200,"json":{"received":5,"complete":false})", false,
       "The service returned an invalid response."},
      {"answer says complete",
       R"("kind":"status","status":200,"json":{"received":1000,"complete":true})", false,
       "The service returned an invalid response."},
      {"a rejection", R"("kind":"status","status":403,"error":"Only the uploader sends chunks.")",
       false, "Only the uploader sends chunks."},
      // Asked again where the upload stands, the service keeps saying 0 and refusing it.
      {"a conflict that stays",
       R"("kind":"status","status":409,"times":-1,"error":"This upload continues at byte 0.")",
       false, "This upload continues at byte 0."},
      {"no staged copy", "", true, "The staged file is unavailable. Share it again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_faults();
    StoredTransfer up = staged_upload(*alice, pattern(1000));
    if (!c.fault.empty())
      service.add_fault(R"({"path":"/v1/files/)" + up.transfer.attachment.id.to_string() +
                        R"(/chunks/0",)" + c.fault + "}");
    if (c.remove_staged) fs::remove(transfer_part_path(*alice, key(up)));
    ASSERT_TRUE(resume(alice, key(up)));
    wait_idle(*alice);
    StoredTransfer ended = row(*alice, key(up));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
    EXPECT_EQ(ended.transfer.error, c.error);
    EXPECT_EQ(ended.transfer.received, 0u);
  }
}

// A pause (or a sign-out) abandons the chunk request in flight, but the service, which holds
// every chunk a while here, still applies it after the next run has asked where the upload
// stands: the next run's chunk at the same offset is refused (409), and the worker asks again
// and goes on from what the service holds. After the sign-out the held chunk is applied with
// the token checked as it came in; the upload resumes in the next sign-in.
TEST_F(Uploads, AChunkAppliedAfterThePauseThatAbandonedItIsNotSentAgain) {
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "pause");
    service.clear_requests();
    StoredTransfer up = staged_upload(*alice, pattern(2'500'000));
    const std::string chunks_route =
        "/v1/files/" + up.transfer.attachment.id.to_string() + "/chunks/";
    service.add_fault(R"({"path_prefix":")" + chunks_route +
                      R"(","method":"PUT","kind":"pass","delay_ms":3000,"skip":1,"times":-1,)"
                      R"("authorize_first":true})");
    ASSERT_TRUE(resume(alice, key(up)));
    ASSERT_TRUE(seen("PUT", chunks_route + "1048576"));
    if (sign_out) {
      run_sync(rt.executor(), transfer::stop_transfers(alice->transfers));
      auto revoked =
          run_sync(rt.executor(), send_checked(client::build_api_request(
                                      alice->api, http::HttpMethod::Delete, "/v1/session")));
      ASSERT_TRUE(revoked) << revoked.error().describe();
      alice.reset();
      alice = sign_in("alice", "pelnix-alice");
      ASSERT_TRUE(alice);
    } else {
      ASSERT_TRUE(pause(*alice, key(up)));
      wait_idle(*alice);
    }
    EXPECT_EQ(row(*alice, key(up)).transfer.status, TransferStatus::Paused);
    ASSERT_TRUE(resume(alice, key(up)));
    wait_idle(*alice);

    StoredTransfer ended = row(*alice, key(up));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Complete) << ended.transfer.error.value_or("");
    // The resumed run started while the abandoned chunk was held, and its own was refused.
    const auto again = service.requests(chunks_route + "1048576", "PUT");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].status, "409");
    EXPECT_EQ(
        chunks("PUT", up.transfer.attachment.id),
        (Chunks{{"0", 1048576}, {"1048576", 1048576}, {"1048576", 1048576}, {"2097152", 402848}}));
    service.clear_faults();
  }
}

// A resume right after a pause, while the paused worker is still on its way out (its chunk
// request held by the service), starts a run of its own: the paused worker's last save never
// turns the resumed transfer back to "paused", and the upload completes. The race between the
// two is won either way from run to run, so the pair is tried several times.
TEST_F(Uploads, AResumeRightAfterAPauseCompletes) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    service.clear_faults();
    StoredTransfer up = staged_upload(*alice, pattern(1'500'000));
    const std::string chunks_route =
        "/v1/files/" + up.transfer.attachment.id.to_string() + "/chunks/";
    service.add_fault(R"({"path":")" + chunks_route +
                      R"(0","method":"PUT","kind":"pass","delay_ms":2000})");
    ASSERT_TRUE(resume(alice, key(up)));
    ASSERT_TRUE(seen("PUT", chunks_route + "0", 1));
    auto resumed = run_sync(rt.executor(), [&]() -> awaitable<Result<std::string>> {
      PELNIX_CO_TRY_VOID(co_await pause_transfer(*alice, key(up)));
      co_return co_await resume_transfer(rt, alice, key(up));
    });
    ASSERT_TRUE(resumed) << resumed.error().describe();
    EXPECT_NE(resumed->find("\"status\":\"running\""), std::string::npos) << *resumed;
    wait_idle(*alice);
    StoredTransfer ended = row(*alice, key(up));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Complete) << ended.transfer.error.value_or("");
    EXPECT_EQ(ended.transfer.received, 1'500'000u);
    service.clear_requests();
  }
}

// A final save that fails once is tried again, so a finished upload does not read "running"
// (and "paused" after the next opening) with its staged copy still there.
TEST_F(Uploads, TheFinalSaveIsTriedTwice) {
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    auto prepared = alice->pool->run_blocking([&](store::Database& db) {
      return db.exec(
          "DROP TRIGGER IF EXISTS fail_final; DROP TABLE IF EXISTS fail_budget;"
          "CREATE TABLE fail_budget (n INTEGER); INSERT INTO fail_budget VALUES (" +
          std::to_string(failures) +
          ");"
          "CREATE TRIGGER fail_final BEFORE UPDATE ON transfers "
          "WHEN json_extract(NEW.payload, '$.status') = 'complete' AND (SELECT n FROM fail_budget) "
          "> 0 "
          "BEGIN UPDATE fail_budget SET n = n - 1; SELECT RAISE(FAIL, 'disk I/O error'); END;");
    });
    ASSERT_TRUE(prepared) << prepared.error().describe();
    StoredTransfer up = staged_upload(*alice, pattern(3000));
    ASSERT_TRUE(resume(alice, key(up)));
    wait_idle(*alice);
    StoredTransfer ended = row(*alice, key(up));
    if (failures == 1) {
      EXPECT_EQ(ended.transfer.status, TransferStatus::Complete);
      EXPECT_FALSE(fs::exists(transfer_part_path(*alice, key(up))));
    } else {
      // Both tries failed: the row keeps its last progress save and the staged copy stays.
      EXPECT_EQ(ended.transfer.status, TransferStatus::Running);
      EXPECT_TRUE(fs::exists(transfer_part_path(*alice, key(up))));
    }
    EXPECT_EQ(running_count(*alice), 0u);
  }
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
