#pragma once

// Signed-in clients of the stand-in service's demo accounts with profiles in a data directory of
// the test's own, and the steps the transfer tests share: staging an upload, storing a row,
// resuming it and waiting for its worker.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/records/profiles.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/chat_client.hpp"
#include "core/transfer/leftover_files.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/util/hex.hpp"
#include "core/util/random.hpp"
#include "core/util/sha256.hpp"
#include "desktop/commands/transfer_bodies.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::client::transfer_tests {

namespace fs = std::filesystem;
using records::Direction;
using records::StoredTransfer;
using records::TransferStatus;
using runtime::awaitable;
using runtime::testing::run_sync;
using session::ChatClient;
using session::ChatClientRef;
using session::open_local_profile;
using transfer::transfer_part_path;
using transfer::TransferKey;

// Bytes that differ from offset to offset, so a chunk at the wrong place shows.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::string digest_of(std::string_view bytes) {
  return sha256_hex(bytes);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    alice = sign_in("alice", "pelnix-alice");
    bob = sign_in("bob", "pelnix-bob");
    ASSERT_TRUE(alice && bob);
    http::HttpRequest direct =
        client::build_api_request(alice->api, http::HttpMethod::Post, "/v1/conversations");
    direct.json_body("{\"kind\":\"direct\",\"contact_id\":\"" + bob->account.id.to_string() +
                     "\"}");
    auto made = run_sync(rt.executor(),
                         request_json(std::move(direct), records::conversation_created_from_json));
    ASSERT_TRUE(made) << made.error().describe();
    conversation = made->id;
  }
  void TearDown() override {
    for (ChatClientRef& c : extra)
      if (c) run_sync(rt.executor(), transfer::stop_transfers(c->transfers));
    extra.clear();
    for (ChatClientRef* c : {&alice, &bob})
      if (*c) run_sync(rt.executor(), transfer::stop_transfers((*c)->transfers));
    alice.reset();
    bob.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }

  ChatClientRef sign_in(const std::string& handle, const std::string& password) {
    Result<ApiClient> api = new_api_client(rt.executor(), service.url());
    EXPECT_TRUE(api);
    http::HttpRequest login = client::build_api_request(*api, http::HttpMethod::Post, "/v1/login");
    login.json_body("{\"handle\":\"" + handle + "\",\"password\":\"" + password + "\"}");
    auto session =
        run_sync(rt.executor(), request_json(std::move(login), records::session_from_json));
    EXPECT_TRUE(session) << session.error().describe();
    api->set_token(session->token);
    auto client = run_sync(rt.executor(), open_local_profile(data / handle, *api, session->user));
    EXPECT_TRUE(client) << client.error().describe();
    if (client) transfer::remove_profile_leftovers(**client);
    return client ? *client : nullptr;
  }

  // A second profile of `account`'s account on its session, whose HTTP client has `settings` and
  // reaches the service at `server`. None when it cannot be opened.
  ChatClientRef profile_with(const ChatClient& account, const std::string& server,
                             http::HttpClientSettings settings = {}) {
    Result<ApiClient> api = new_api_client(rt.executor(), server, settings);
    EXPECT_TRUE(api) << api.error().describe();
    if (!api) return nullptr;
    api->set_token(*account.api.token());
    const fs::path dir = data / (account.account.handle + "-" + std::to_string(extra.size()));
    auto client = run_sync(rt.executor(), open_local_profile(dir, *api, account.account));
    EXPECT_TRUE(client) << client.error().describe();
    if (!client) return nullptr;
    extra.push_back(*client);
    return extra.back();
  }

  // `who`'s download of what `upload` shared, to `destination`.
  StoredTransfer download_by(ChatClient& who, const StoredTransfer& upload, fs::path destination) {
    StoredTransfer r = upload;
    r.transfer.direction = Direction::Download;
    r.transfer.status = TransferStatus::Paused;
    r.transfer.received = 0;
    r.destination = std::move(destination);
    save(who, r);
    return r;
  }

  // Runs the stored transfer to its end; its row then.
  StoredTransfer run(const ChatClientRef& who, const StoredTransfer& r) {
    auto resumed = resume(who, key(r));
    EXPECT_TRUE(resumed) << resumed.error().describe();
    wait_idle(*who);
    return row(*who, key(r));
  }

  // Reopens the profile, as the next start does.
  ChatClientRef reopen(ChatClientRef& client) {
    run_sync(rt.executor(), transfer::stop_transfers(client->transfers));
    ApiClient api = client->api;
    records::User account = client->account;
    client.reset();
    auto again = run_sync(rt.executor(), open_local_profile(data / account.handle, api, account));
    EXPECT_TRUE(again) << again.error().describe();
    if (again) transfer::remove_profile_leftovers(**again);
    return again ? *again : nullptr;
  }

  StoredTransfer record(Direction direction, std::string_view content,
                        std::string name = "report.bin") {
    StoredTransfer r;
    r.transfer.attachment = {Uuid::new_v4(), std::move(name), records::AttachmentKind::File,
                             content.size(), digest_of(content)};
    r.transfer.conversation_id = conversation;
    r.transfer.direction = direction;
    r.transfer.status = TransferStatus::Paused;
    return r;
  }

  // A staged upload of `content` by `who`, stored as paused.
  StoredTransfer staged_upload(ChatClient& who, std::string_view content,
                               std::string name = "report.bin") {
    StoredTransfer r = record(Direction::Upload, content, std::move(name));
    write_file(transfer_part_path(who, key(r)), content);
    save(who, r);
    return r;
  }

  // A download by bob of what `upload` shared, to be saved at `destination`.
  StoredTransfer download_of(const StoredTransfer& upload, fs::path destination) {
    return download_by(*bob, upload, std::move(destination));
  }

  // Alice shares `content` with bob through her own worker.
  StoredTransfer shared_file(std::string_view content, std::string name = "report.bin") {
    StoredTransfer up = staged_upload(*alice, content, std::move(name));
    EXPECT_TRUE(resume(alice, key(up)));
    wait_idle(*alice);
    EXPECT_EQ(row(*alice, key(up)).transfer.status, TransferStatus::Complete);
    return up;
  }

  static TransferKey key(const StoredTransfer& r) {
    return {r.transfer.attachment.id, r.transfer.direction};
  }

  void save(ChatClient& who, const StoredTransfer& r) {
    auto saved = run_sync(rt.executor(), transfer::save_transfer_progress(who, r));
    ASSERT_TRUE(saved) << saved.error().describe();
  }
  StoredTransfer row(ChatClient& who, const TransferKey& k) {
    auto loaded = run_sync(rt.executor(), transfer::load_transfer(who, k.first, k.second));
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : StoredTransfer{};
  }
  Result<std::string> resume(ChatClientRef who, TransferKey k) {
    return run_sync(rt.executor(), resume_transfer(rt, std::move(who), k));
  }
  Result<std::string> pause(ChatClient& who, TransferKey k) {
    return run_sync(rt.executor(), pause_transfer(who, k));
  }
  Result<std::string> discard(ChatClient& who, TransferKey k) {
    return run_sync(rt.executor(), discard_transfer(who, k));
  }

  // Until every worker of `who` has ended.
  void wait_idle(ChatClient& who) {
    run_sync(rt.executor(), [&]() -> awaitable<void> {
      std::vector<runtime::TaskHandle> tasks;
      {
        auto running = co_await who.transfers.running.lock();
        for (auto& [k, worker] : *running) tasks.push_back(worker.task);
      }
      for (auto& task : tasks) co_await task.wait();
    });
  }
  std::size_t running_count(ChatClient& who) {
    return run_sync(rt.executor(), [&]() -> awaitable<std::size_t> {
      auto running = co_await who.transfers.running.lock();
      co_return running->size();
    });
  }

  // Until the service has seen `count` requests of that method on paths starting with `prefix`.
  bool seen(std::string_view method, const std::string& prefix, std::size_t count = 1) {
    return runtime::testing::eventually([&] {
      std::size_t n = 0;
      for (const auto& r : service.requests({}, method))
        if (r.path.starts_with(prefix)) ++n;
      return n >= count;
    });
  }
  // The offsets of the chunk requests of that method for the file, in order, with body lengths.
  std::vector<std::pair<std::string, std::size_t>> chunks(std::string_view method, const Uuid& id) {
    std::vector<std::pair<std::string, std::size_t>> out;
    const std::string prefix = "/v1/files/" + id.to_string() + "/chunks/";
    for (const auto& r : service.requests({}, method))
      if (r.path.starts_with(prefix)) out.emplace_back(r.path.substr(prefix.size()), r.body.size());
    return out;
  }

  runtime::Runtime rt{2};
  pelnix::testing::FakeService service{{.seed_demo = true}};
  fs::path data = fs::temp_directory_path() / ("pelnix-transfer-" + random_alphanumeric(10));
  ChatClientRef alice, bob;
  std::vector<ChatClientRef> extra;  // the profiles made by profile_with
  Uuid conversation;
};

}  // namespace pelnix::client::transfer_tests
