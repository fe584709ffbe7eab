// Transfers and the history on a full disk: bob's profile lives on a small tmpfs of the test's own
// (tests/support/small_disk.hpp), which his download fills.

#include "tests/support/small_disk.hpp"
#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

using pelnix::testing::SmallDisk;

// The namespace is entered while the process has one thread, before any test starts its run time.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override { (void)pelnix::testing::enter_private_mounts(); }
};
[[maybe_unused]] auto* const private_mounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class FullDisk : public TransferFixture {
 protected:
  void SetUp() override {
    std::string why;
    disk = SmallDisk::mount(data / "bob", 16 * kMiB, &why);
    if (!disk) GTEST_SKIP() << why;
    TransferFixture::SetUp();
  }
  void TearDown() override {
    TransferFixture::TearDown();
    disk.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }

  // The `transfers` answer for bob, as the page reads it.
  std::string listed() {
    auto text = run_sync(rt.executor(), list_transfers_reply(*bob));
    EXPECT_TRUE(text) << text.error().describe();
    return text ? *text : std::string();
  }

  std::unique_ptr<SmallDisk> disk;
};

// A download that does not fit ends failed with the reason, in the list at once and in its row
// once the row can be saved; freed space lets it resume to a whole file.
TEST_F(FullDisk, ADownloadThatFillsTheDiskFailsWithTheReason) {
  const std::string content = pattern(6 * kMiB);
  StoredTransfer up = shared_file(content);
  disk->fill("filler", 3 * kMiB);
  const fs::path saved = data / "bob" / "saved.bin";
  StoredTransfer down = download_of(up, saved);
  ASSERT_TRUE(resume(bob, key(down)));
  wait_idle(*bob);

  const std::string list = listed();
  EXPECT_NE(list.find(R"("status":"failed")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("error":"No space left on device")"), std::string::npos) << list;

  disk->free("filler");
  EXPECT_NE(listed().find(R"("status":"failed")"), std::string::npos);
  StoredTransfer failed = row(*bob, key(down));
  EXPECT_EQ(failed.transfer.status, TransferStatus::Failed);
  EXPECT_EQ(failed.transfer.error, "No space left on device");

  StoredTransfer done = run(bob, down);
  EXPECT_EQ(done.transfer.status, TransferStatus::Complete) << done.transfer.error.value_or("");
  EXPECT_TRUE(read_file(saved) == content);
}

// Opened again with the disk still full and a row still "running" (its last save failed, or the
// program was killed), the history opens for reading, says why nothing new can be saved, and
// shows the transfer paused, as every opening does, until its row can be saved.
TEST_F(FullDisk, AHistoryOnAFullDiskOpensForReading) {
  StoredTransfer down = download_of(shared_file(pattern(100'000)), data / "bob" / "saved.bin");
  down.transfer.status = TransferStatus::Running;
  save(*bob, down);
  disk->fill("filler");
  ChatClientRef again = reopen(bob);
  ASSERT_TRUE(again);
  bob = again;
  EXPECT_EQ(bob->opening_notice, session::kDiskFullNotice);
  EXPECT_NE(listed().find(R"("status":"paused")"), std::string::npos);

  disk->free("filler");
  EXPECT_NE(listed().find(R"("status":"paused")"), std::string::npos);
  EXPECT_EQ(row(*bob, key(down)).transfer.status, TransferStatus::Paused);
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
