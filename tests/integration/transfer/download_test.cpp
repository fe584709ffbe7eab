// Downloads through the worker against the stand-in service: where they resume from, how they
// are verified, and that a finished download never replaces a file.

#include "core/transfer/publish_download.hpp"
#include "core/util/base64.hpp"
#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

using Chunks = std::vector<std::pair<std::string, std::size_t>>;

class Downloads : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    saves = data / "saves";
    fs::create_directories(saves);
  }
  std::vector<std::string> offsets(const Uuid& id) {
    std::vector<std::string> out;
    for (auto& [offset, size] : chunks("GET", id)) out.push_back(offset);
    return out;
  }
  std::vector<std::string> folder(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path saves;
};

// The partial file, not the row, says where a download goes on.
TEST_F(Downloads, ResumeFromThePartialFile) {
  const std::string content = pattern(5'000'000);
  StoredTransfer up = shared_file(content);
  struct Case {
    const char* name;
    std::string partial;  // none when empty and `missing`
    bool missing;
    std::vector<std::string> offsets;
  };
  const std::vector<Case> cases = {
      {"no partial file", "", true, {"0", "1048576", "2097152", "3145728", "4194304"}},
      {"cut to the last whole chunk",
       content.substr(0, 2'621'440),
       false,
       {"2097152", "3145728", "4194304"}},
      {"longer than the attachment",
       pattern(5'000'001, 3),
       false,
       {"0", "1048576", "2097152", "3145728", "4194304"}},
      {"every byte there", content, false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    fs::path destination = saves / ("copy" + std::to_string(++n) + ".bin");
    StoredTransfer down = download_of(up, destination);
    down.transfer.received = 4'000'000;  // what the row says is not looked at
    save(*bob, down);
    fs::remove(transfer_part_path(*bob, key(down)));
    if (!c.missing) write_file(transfer_part_path(*bob, key(down)), c.partial);
    ASSERT_TRUE(resume(bob, key(down)));
    wait_idle(*bob);
    StoredTransfer ended = row(*bob, key(down));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Complete) << ended.transfer.error.value_or("");
    EXPECT_EQ(ended.transfer.received, content.size());
    EXPECT_EQ(offsets(up.transfer.attachment.id), c.offsets);
    EXPECT_EQ(read_file(destination), content);
    EXPECT_FALSE(fs::exists(transfer_part_path(*bob, key(down))));
    // The row of the same attachment's upload is another row.
    EXPECT_EQ(row(*alice, key(up)).transfer.status, TransferStatus::Complete);
  }
  EXPECT_EQ(folder(saves),
            (std::vector<std::string>{"copy1.bin", "copy2.bin", "copy3.bin", "copy4.bin"}));
}

TEST_F(Downloads, DataThatDoesNotMatchItsDigestIsDroppedAndNothingIsPublished) {
  StoredTransfer up = shared_file(pattern(3'000'000));
  StoredTransfer down = download_of(up, saves / "copy.bin");
  down.transfer.attachment.sha256 = digest_of("something else");
  save(*bob, down);
  ASSERT_TRUE(resume(bob, key(down)));
  wait_idle(*bob);
  StoredTransfer ended = row(*bob, key(down));
  EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
  EXPECT_EQ(ended.transfer.error, "File verification failed. Retry the download.");
  EXPECT_EQ(ended.transfer.received, 0u);
  EXPECT_FALSE(fs::exists(transfer_part_path(*bob, key(down))));
  EXPECT_TRUE(folder(saves).empty());
}

// Bytes that differ from the attachment's, wherever they came in, are caught by the
// verification: a chunk altered on its way, a chunk altered in the partial file after it was
// written, before a resume that fetches the rest or fetches nothing more.
TEST_F(Downloads, AlteredBytesAreNeverPublished) {
  const std::string content = pattern(3'000'000);
  StoredTransfer up = shared_file(content);
  std::string flipped = content;
  flipped[1'500'000] = static_cast<char>(flipped[1'500'000] ^ 0x01);
  struct Case {
    const char* name;
    std::optional<std::string> served;   // the body of the chunk at 1048576 instead of the file's
    std::optional<std::string> partial;  // the partial file the resume finds
  };
  const std::vector<Case> cases = {
      {"a chunk altered on its way", flipped.substr(1'048'576, 1'048'576), std::nullopt},
      {"an altered chunk kept in the partial file", std::nullopt, flipped.substr(0, 2'500'000)},
      {"the whole partial file there, one byte altered", std::nullopt, flipped},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredTransfer down = download_of(up, saves / ("copy" + std::to_string(++n) + ".bin"));
    save(*bob, down);
    const fs::path part = transfer_part_path(*bob, key(down));
    fs::remove(part);
    if (c.partial) write_file(part, *c.partial);
    if (c.served) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.served->data());
      service.add_fault(
          R"({"path":"/v1/files/)" + up.transfer.attachment.id.to_string() +
          R"(/chunks/1048576","method":"GET","kind":"pass","content_type":"application/octet-stream",)" +
          R"("body_b64":")" + base64_encode({bytes, c.served->size()}) + R"("})");
    }
    ASSERT_TRUE(resume(bob, key(down)));
    wait_idle(*bob);
    StoredTransfer ended = row(*bob, key(down));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
    EXPECT_EQ(ended.transfer.error, "File verification failed. Retry the download.");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(folder(saves).empty());
  }
}

// A file that appears at the destination is never replaced: before the start the download does
// not begin; during the run the finished data stays in the partial file for a save under a new
// name, which then fetches nothing more.
TEST_F(Downloads, AFileAtTheDestinationIsLeftAlone) {
  const std::string content = pattern(2'500'000);
  StoredTransfer up = shared_file(content);
  StoredTransfer down = download_of(up, saves / "copy.bin");

  write_file(saves / "copy.bin", "already here");
  ASSERT_TRUE(resume(bob, key(down)));
  wait_idle(*bob);
  EXPECT_EQ(row(*bob, key(down)).transfer.error,
            "That file already exists. Choose another filename.");
  EXPECT_TRUE(chunks("GET", up.transfer.attachment.id).empty());
  fs::remove(saves / "copy.bin");

  service.add_fault(R"({"path_prefix":"/v1/files/)" + up.transfer.attachment.id.to_string() +
                    R"(/chunks/","method":"GET","kind":"pass","delay_ms":1500})");
  ASSERT_TRUE(resume(bob, key(down)));
  ASSERT_TRUE(seen("GET", "/v1/files/"));
  write_file(saves / "copy.bin", "appeared meanwhile");
  wait_idle(*bob);
  StoredTransfer ended = row(*bob, key(down));
  EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
  EXPECT_EQ(ended.transfer.error, "Could not publish the download. Choose an unused filename.");
  EXPECT_EQ(read_file(saves / "copy.bin"), "appeared meanwhile");
  EXPECT_EQ(folder(saves), std::vector<std::string>{"copy.bin"});  // no temporary file either
  EXPECT_EQ(fs::file_size(transfer_part_path(*bob, key(down))), content.size());

  service.clear_requests();
  ended.destination = saves / "copy (2).bin";
  save(*bob, ended);
  ASSERT_TRUE(resume(bob, key(down)));
  wait_idle(*bob);
  EXPECT_EQ(row(*bob, key(down)).transfer.status, TransferStatus::Complete);
  EXPECT_TRUE(chunks("GET", up.transfer.attachment.id).empty());
  EXPECT_EQ(read_file(saves / "copy (2).bin"), content);
}

// A kill during the last step leaves the row as its last progress save had it (running, every
// byte received; paused after the next opening) with the whole partial file. Killed after the
// verified file took its name, the resume finds that file at the destination and finishes the
// row; killed before, it finds the copy beside the destination, removes it and publishes again.
// Another file at the destination, even of the same size, is still left alone.
TEST_F(Downloads, ADownloadKilledWhilePublishingIsFinishedByItsResume) {
  const std::string content = pattern(3'000'000);
  StoredTransfer up = shared_file(content);
  struct Case {
    const char* name;
    std::optional<std::string> at_destination;
    std::optional<std::string> copy;  // what the killed run had written beside it
    TransferStatus status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"after the rename", content, std::nullopt, TransferStatus::Complete, std::nullopt},
      {"before the rename", std::nullopt, content.substr(0, 1'000'000), TransferStatus::Complete,
       std::nullopt},
      {"another file of the same size", pattern(content.size(), 9), std::nullopt,
       TransferStatus::Failed, "That file already exists. Choose another filename."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = saves / ("copy" + std::to_string(++n) + ".bin");
    StoredTransfer down = download_of(up, destination);
    down.transfer.status = TransferStatus::Running;
    down.transfer.received = content.size();
    save(*bob, down);
    write_file(transfer_part_path(*bob, key(down)), content);
    if (c.at_destination) write_file(destination, *c.at_destination);
    const fs::path copy = transfer::publish_copy_path(destination, up.transfer.attachment.id);
    if (c.copy) write_file(copy, *c.copy);
    bob = reopen(bob);
    ASSERT_TRUE(bob);
    ASSERT_EQ(row(*bob, key(down)).transfer.status, TransferStatus::Paused);

    service.clear_requests();
    ASSERT_TRUE(resume(bob, key(down)));
    wait_idle(*bob);
    StoredTransfer ended = row(*bob, key(down));
    EXPECT_EQ(ended.transfer.status, c.status);
    EXPECT_EQ(ended.transfer.error, c.error);
    EXPECT_TRUE(chunks("GET", up.transfer.attachment.id).empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(read_file(destination), c.at_destination.value_or(content));
    EXPECT_EQ(fs::exists(transfer_part_path(*bob, key(down))),
              c.status != TransferStatus::Complete);
  }
  // Discarding a download also removes a copy its killed publication left.
  StoredTransfer down = download_of(up, saves / "discarded.bin");
  const fs::path copy =
      transfer::publish_copy_path(saves / "discarded.bin", up.transfer.attachment.id);
  write_file(transfer_part_path(*bob, key(down)), content);
  write_file(copy, content.substr(0, 10));
  ASSERT_TRUE(discard(*bob, key(down)));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(transfer_part_path(*bob, key(down))));
  EXPECT_EQ(folder(saves), (std::vector<std::string>{"copy1.bin", "copy2.bin", "copy3.bin"}));
}

// Chunk answers of the wrong length and broken connections end the download with the service
// client's text; the bytes before them stay in the partial file.
TEST_F(Downloads, ChunkAnswersThatDoNotFit) {
  const std::string content = pattern(1'048'576 + 1000);
  StoredTransfer up = shared_file(content);
  const std::string last = "/v1/files/" + up.transfer.attachment.id.to_string() + "/chunks/1048576";
  auto body = [](std::size_t n) {
    std::string bytes = pattern(n);
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  struct Case {
    const char* name;
    std::string fault;
    std::string error;
  };
  const std::string invalid = "The service returned an invalid response.";
  const std::vector<Case> cases = {
      {"one byte short", R"("kind":"status","status":200,"body_b64":")" + body(999) + "\"",
       invalid},
      {"one byte long", R"("kind":"status","status":200,"body_b64":")" + body(1001) + "\"",
       invalid},
      {"cut off mid-chunk", R"("kind":"truncate","send_bytes":500,"times":-1)",
       "Could not reach the Pelnix server. Check your connection and that the server is online."},
      {"dropped", R"("kind":"drop","times":-1)",
       "Could not reach the Pelnix server. Check your connection and that the server is online."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_faults();
    service.add_fault(R"({"path":")" + last + R"(","method":"GET",)" + c.fault + "}");
    StoredTransfer down = download_of(up, saves / ("copy" + std::to_string(++n) + ".bin"));
    fs::remove(transfer_part_path(*bob, key(down)));
    ASSERT_TRUE(resume(bob, key(down)));
    wait_idle(*bob);
    StoredTransfer ended = row(*bob, key(down));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
    EXPECT_EQ(ended.transfer.error, c.error);
    EXPECT_EQ(ended.transfer.received, 1'048'576u);
    EXPECT_EQ(read_file(transfer_part_path(*bob, key(down))), content.substr(0, 1'048'576));
  }
  EXPECT_TRUE(folder(saves).empty());
}

TEST_F(Downloads, AChunkRequestLongerThanAChunkIsRefusedWithoutAsking) {
  StoredTransfer up = shared_file(pattern(2'000'000));
  service.clear_requests();
  auto refused = run_sync(rt.executor(),
                          transfer::files_request(*bob, up.transfer.attachment.id, 0, 1'048'577));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The service returned an invalid response.");
  EXPECT_TRUE(chunks("GET", up.transfer.attachment.id).empty());
  auto fetched = run_sync(
      rt.executor(), transfer::files_request(*bob, up.transfer.attachment.id, 1'048'576, 951'424));
  ASSERT_TRUE(fetched) << fetched.error().describe();
  EXPECT_EQ(fetched->size(), 951'424u);
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
