// Chunk requests on links that are slow, stall, trickle or break: a chunk may take longer than a
// whole request may, a stalled or trickling one ends with the time-out text, and a chunk request
// is never sent a second time behind the worker's back.

#include <chrono>

#include "slow_link.hpp"
#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimeOut =
    "The Pelnix server took too long to respond. Try again in a moment.";
constexpr const char* kUnreachable =
    "Could not reach the Pelnix server. Check your connection and that the server is online.";

using ChunkRequests = TransferFixture;

// On a link where one chunk takes twice as long as a whole request may (the limits scaled down
// from 20 seconds, so the test is short: 2 Mbit/s moves a chunk of 1 MiB in about 4 s), an
// upload and a download of a chunk and a half still finish; only a stall ends a chunk request.
TEST_F(ChunkRequests, MoveOverALinkOnWhichAChunkTakesLongerThanARequestMay) {
  std::string reason;
  auto link = SlowLink::create(service.port(), "2mbit", reason);
  if (!link) GTEST_SKIP() << reason;
  http::HttpClientSettings settings;
  settings.request_timeout = 2s;
  ChatClientRef sender = profile_with(*alice, link->url(), settings);
  ChatClientRef receiver = profile_with(*bob, link->url(), settings);
  ASSERT_TRUE(sender && receiver);

  const std::string content = pattern(1'572'864);
  const auto started = std::chrono::steady_clock::now();
  StoredTransfer up = staged_upload(*sender, content);
  StoredTransfer sent = run(sender, up);
  EXPECT_EQ(sent.transfer.status, TransferStatus::Complete) << sent.transfer.error.value_or("");
  // The link must really be that slow, or the test shows nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * settings.request_timeout);
  ASSERT_EQ(sent.transfer.status, TransferStatus::Complete);

  const fs::path destination = data / "slow-copy.bin";
  StoredTransfer got = run(receiver, download_by(*receiver, up, destination));
  EXPECT_EQ(got.transfer.status, TransferStatus::Complete) << got.transfer.error.value_or("");
  EXPECT_EQ(read_file(destination), content);
}

// A chunk whose answer stops coming ends once nothing has moved for the stall limit (1 s here),
// long before the service would close the connection, and is asked for again after a pause, up
// to three times more: a chunk that stalls twice still arrives, one that always stalls ends the
// transfer with the time-out text.
TEST_F(ChunkRequests, AStalledChunkIsTriedAgainThreeTimes) {
  http::HttpClientSettings settings;
  settings.stall_timeout = 1s;
  ChatClientRef receiver = profile_with(*bob, service.url(), settings);
  ASSERT_TRUE(receiver);
  const std::string content = pattern(1'500'000);
  StoredTransfer up = shared_file(content);
  const std::string chunk = "/v1/files/" + up.transfer.attachment.id.to_string() + "/chunks/0";
  for (const int stalls : {2, -1}) {
    SCOPED_TRACE(stalls);
    service.clear_requests();
    service.add_fault(R"({"path":")" + chunk +
                      R"(","method":"GET","kind":"truncate","send_bytes":100000,"stall_ms":15000,)"
                      R"("times":)" +
                      std::to_string(stalls) + "}");
    const fs::path destination = data / ("stalled-" + std::to_string(stalls) + ".bin");
    StoredTransfer got = run(receiver, download_by(*receiver, up, destination));
    if (stalls > 0) {
      EXPECT_EQ(got.transfer.status, TransferStatus::Complete) << got.transfer.error.value_or("");
      EXPECT_TRUE(read_file(destination) == content);
    } else {
      EXPECT_EQ(got.transfer.status, TransferStatus::Failed);
      EXPECT_EQ(got.transfer.error.value_or(""), kTimeOut);
      EXPECT_EQ(got.transfer.received, 0u);
    }
    EXPECT_EQ(service.requests(chunk, "GET").size(), stalls > 0 ? 3u : 4u);
    service.clear_faults();
  }
}

// A service that keeps a chunk request alive with a byte now and then (5 a second here) is cut
// off once a whole stall window (2 s here) has moved less than the floor, each of the four tries,
// and the transfer ends with the time-out text long before the trickle would end; it keeps its
// last whole chunk. The upload's chunk is answered in place of the route, so the service never
// takes it (had it taken it, the next try's refusal would say so and the upload would go on).
TEST_F(ChunkRequests, ATrickleBelowTheFloorEndsWithTheTimeOutText) {
  http::HttpClientSettings settings;
  settings.stall_timeout = 2s;
  ChatClientRef sender = profile_with(*alice, service.url(), settings);
  ChatClientRef receiver = profile_with(*bob, service.url(), settings);
  ASSERT_TRUE(sender && receiver);
  const std::string content = pattern(1'500'000);
  for (const Direction direction : {Direction::Download, Direction::Upload}) {
    const bool upload = direction == Direction::Upload;
    SCOPED_TRACE(upload ? "upload" : "download");
    const ChatClientRef& who = upload ? sender : receiver;
    StoredTransfer t = upload ? staged_upload(*sender, content)
                              : download_by(*receiver, shared_file(content), data / "trickled.bin");
    service.add_fault(
        R"({"path":"/v1/files/)" + t.transfer.attachment.id.to_string() +
        R"(/chunks/1048576","method":")" + (upload ? "PUT" : "GET") +
        R"(","kind":"trickle","send_bytes":10,"every_ms":200,"for_ms":60000,"times":-1)" +
        (upload ? R"(,"json":{"received":1500000,"complete":false}})" : "}"));
    const auto started = std::chrono::steady_clock::now();
    StoredTransfer ended = run(who, t);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
    EXPECT_EQ(ended.transfer.error.value_or(""), kTimeOut);
    EXPECT_EQ(ended.transfer.received, 1'048'576u);
  }
}

// Two downloads at once over a link of 256 kbit/s, each moving about 15 KB a second, stay above
// the floor, also with the stall window scaled down to 10 s (where a lull of a few seconds, as
// TCP's back-off after the link's drops makes, weighs more than in 20 s). An upload is not
// measured here: its count is of the bytes handed to the kernel, which on this link's loopback
// legs takes a whole chunk at once (on a real link it follows the link).
TEST_F(ChunkRequests, TwoDownloadsShareASlowLinkAboveTheFloor) {
  std::string reason;
  auto link = SlowLink::create(service.port(), "256kbit", reason);
  if (!link) GTEST_SKIP() << reason;
  http::HttpClientSettings settings;
  settings.stall_timeout = 10s;
  ChatClientRef receiver = profile_with(*bob, link->url(), settings);
  ASSERT_TRUE(receiver);
  std::vector<StoredTransfer> downs;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 2; ++i) {
    contents.push_back(pattern(400'000, i));
    const fs::path destination = data / ("shared-" + std::to_string(i) + ".bin");
    downs.push_back(download_by(*receiver, shared_file(contents.back()), destination));
  }
  for (const StoredTransfer& down : downs) {
    auto resumed = resume(receiver, key(down));
    ASSERT_TRUE(resumed) << resumed.error().describe();
  }
  wait_idle(*receiver);
  for (std::size_t i = 0; i < downs.size(); ++i) {
    StoredTransfer got = row(*receiver, key(downs[i]));
    EXPECT_EQ(got.transfer.status, TransferStatus::Complete) << got.transfer.error.value_or("");
    EXPECT_TRUE(read_file(*downs[i].destination) == contents[i]);
  }
}

// The connection kept from the first chunk closes before any answer to the second: the chunk
// request fails there, and the service has seen it once.
TEST_F(ChunkRequests, AreNeverSentTwice) {
  const std::string content = pattern(2'500'000);
  for (const Direction direction : {Direction::Download, Direction::Upload}) {
    const bool upload = direction == Direction::Upload;
    SCOPED_TRACE(upload ? "upload" : "download");
    const ChatClientRef& who = upload ? alice : bob;
    StoredTransfer t = upload ? staged_upload(*alice, content)
                              : download_by(*bob, shared_file(content), data / "copy.bin");
    const std::string path =
        "/v1/files/" + t.transfer.attachment.id.to_string() + "/chunks/1048576";
    const std::string method = upload ? "PUT" : "GET";
    service.add_fault(R"({"path":")" + path + R"(","method":")" + method + R"(","kind":"drop"})");
    StoredTransfer ended = run(who, t);
    EXPECT_EQ(ended.transfer.status, TransferStatus::Failed);
    EXPECT_EQ(ended.transfer.error.value_or(""), kUnreachable);
    EXPECT_EQ(ended.transfer.received, 1'048'576u);
    EXPECT_EQ(service.requests(path, method).size(), 1u);
  }
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
