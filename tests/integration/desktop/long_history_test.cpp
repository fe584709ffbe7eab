// The sync command over a long history and a large directory, seeded in bulk into the stand-in
// service: the first answer comes with the first stored page, the rest of the catch-up follows
// under the same lock and stops when the session ends, and a poll that finds nothing new costs
// the same few bytes whatever the directory's size.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "desktop_harness.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::testing {
namespace {

std::string q(std::string_view s) {
  return json::write_json_value(json::Value(s));
}
std::int64_t num(const json::Value& v, std::string_view key) {
  const json::Value& n = *v.find(key);
  if (const auto* u = n.as_unsigned()) return static_cast<std::int64_t>(*u);
  return *n.as_signed();
}
std::string after(std::int64_t seq) {
  return "after=" + std::to_string(seq) + "&";
}

class LongHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<App>(dir.path);
    ASSERT_TRUE(sign_in(true).ok);
  }

  Answer sign_in(bool register_account) {
    return app->call("login", "{\"server\":" + q(service.url()) +
                                  R"(,"handle":"alice","password":"correct horse","register":)" +
                                  (register_account ? "true" : "false") + "}");
  }

  struct Seeded {
    std::int64_t messages = 0;  // in alice's stream
    std::string first;          // the conversation with peer0
  };

  // `peers` contacts of alice with a direct conversation each, the first of which holds
  // `history` messages besides its first.
  Seeded seed(int peers, int history) {
    std::string accounts, contacts, conversations, messages;
    for (int n = 0; n < peers; ++n) {
      const std::string peer = q("peer" + std::to_string(n));
      const std::string sep = n ? "," : "";
      accounts += sep + R"({"handle":)" + peer + R"(,"password":"password-1"})";
      contacts += sep + R"(["alice",)" + peer + "]";
      conversations += sep + R"({"kind":"direct","members":["alice",)" + peer + "]}";
      messages += sep + R"({"conversation":)" + std::to_string(n) + R"(,"sender":)" + peer +
                  R"(,"created_at":)" + std::to_string(2'000'000 + n) + R"(,"text":"hello"})";
    }
    for (int i = 0; i < history; ++i)
      messages += R"(,{"conversation":0,"sender":)" +
                  std::string(i % 2 ? "\"alice\"" : "\"peer0\"") + R"(,"created_at":)" +
                  std::to_string(1'000'000 + i) + R"(,"text":"message )" + std::to_string(i) +
                  "\"}";
    auto made = service.control("POST", "/_test/bulk",
                                "{\"accounts\":[" + accounts + "],\"contacts\":[" + contacts +
                                    "],\"conversations\":[" + conversations + "],\"messages\":[" +
                                    messages + "]}");
    return {peers + history, *made.find("conversations")->as_array()->at(0).as_string()};
  }

  std::vector<std::string> sync_queries() {
    std::vector<std::string> out;
    for (const auto& r : service.requests("/v1/sync", "GET")) out.push_back(r.query);
    return out;
  }

  FakeService service;
  DataDir dir;
  std::unique_ptr<App> app;
};

TEST_F(LongHistory, TheFirstAnswerComesWithTheFirstPageAndTheRestFollows) {
  const Seeded seeded = seed(5, 250);
  const std::int64_t total = seeded.messages;
  service.clear_requests();
  auto first = app->call("sync");
  ASSERT_TRUE(first.ok) << first.json;
  // Every page carries the whole directory: the list is complete after the first one.
  EXPECT_EQ(num(first.value(), "last_seq"), 100);
  EXPECT_EQ(first.value().find("directory")->find("conversations")->as_array()->size(), 5u);

  auto second = app->call("sync");
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(num(second.value(), "last_seq"), total);
  // The rest came back to back after the first page; the next pass started after it.
  auto queries = sync_queries();
  ASSERT_EQ(queries.size(), 4u);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::int64_t from = i < 3 ? static_cast<std::int64_t>(i) * 100 : total;
    EXPECT_EQ(queries[i].rfind(after(from), 0), 0u) << queries[i];
  }
  auto page = app->call("messages", "{\"conversation\":" + q(seeded.first) + "}");
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_TRUE(*page.value().find("has_more")->as_bool());
}

TEST_F(LongHistory, TheRestOfACatchUpStopsWhenTheSessionEnds) {
  seed(2, 300);
  // The second page is answered late, so the sign-out comes while the rest waits for it; the
  // service does not take the revocation, so the old token still gets that page.
  service.add_fault(R"({"path":"/v1/sync","kind":"pass","delay_ms":700,"skip":1})");
  service.add_fault(R"({"path":"/v1/session","method":"DELETE","kind":"status","status":500})");
  service.clear_requests();
  ASSERT_TRUE(app->call("sync").ok);
  ASSERT_TRUE(runtime::testing::eventually([&] { return sync_queries().size() == 2; }));
  EXPECT_EQ(app->call("logout").message(),
            "Signed out on this device. The service could not confirm revocation.");
  // The page under way is stored; no further page is asked for, and the profile is free again.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    auto log = service.requests("/v1/sync", "GET");
    return log.size() == 2 && !log[1].status.empty();
  }));
  ASSERT_TRUE(sign_in(false).ok);
  ASSERT_TRUE(app->call("sync").ok);
  ASSERT_TRUE(app->call("sync").ok);
  auto log = service.requests("/v1/sync", "GET");
  ASSERT_EQ(log.size(), 5u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::int64_t from = i < 4 ? static_cast<std::int64_t>(i) * 100 : 302;
    EXPECT_EQ(log[i].query.rfind(after(from), 0), 0u) << log[i].query;
    // The old session's token asked for the first two pages only.
    EXPECT_EQ(log[i].header("authorization") == log[0].header("authorization"), i < 2) << i;
  }
}

TEST_F(LongHistory, AnUnchangedPollCostsTheSameWhateverTheDirectorysSize) {
  struct Case {
    int peers;
    std::size_t full_at_least;
  };
  // 3 conversations, and 2,000 (each with its contact in the directory).
  for (const Case c : {Case{3, 500}, Case{2000, 200'000}}) {
    SCOPED_TRACE(c.peers);
    service.reset();
    DataDir fresh;
    app = std::make_unique<App>(fresh.path);
    ASSERT_TRUE(sign_in(true).ok);
    const Seeded seeded = seed(c.peers, 0);
    // The first answer comes with the first page; the next one once all are stored.
    ASSERT_TRUE(app->call("sync").ok);
    auto full = app->call("sync");
    ASSERT_TRUE(full.ok) << full.json;
    EXPECT_GE(full.json.size(), c.full_at_least);
    const std::int64_t revision = num(full.value(), "revision");
    const std::string held = "{\"revision\":" + std::to_string(revision) + "}";

    // Nothing new: the directory and the recalled list are left out, the rest is there.
    auto unchanged = app->call("sync", held);
    ASSERT_TRUE(unchanged.ok) << unchanged.json;
    EXPECT_LT(unchanged.json.size(), 160u) << unchanged.json;
    auto v = unchanged.value();
    EXPECT_TRUE(v.find("directory")->is_null());
    EXPECT_TRUE(v.find("recalled")->is_null());
    EXPECT_EQ(num(v, "revision"), revision);
    EXPECT_EQ(num(v, "last_seq"), num(full.value(), "last_seq"));
    // A page that holds no revision, or another one, gets the whole answer.
    EXPECT_EQ(app->call("sync").json.size(), full.json.size());
    EXPECT_EQ(
        app->call("sync", "{\"revision\":" + std::to_string(revision + 1000) + "}").json.size(),
        full.json.size());

    // A change in the directory (a new message's preview) is a new revision, answered whole.
    service.control("POST", "/_test/bulk",
                    R"({"messages":[{"conversation":)" + q(seeded.first) +
                        R"(,"sender":"peer0","created_at":9000000,"text":"news"}]})");
    auto changed = app->call("sync", held);
    ASSERT_TRUE(changed.ok);
    EXPECT_GE(changed.json.size(), c.full_at_least);
    EXPECT_GT(num(changed.value(), "revision"), revision);
    EXPECT_EQ(num(changed.value(), "last_seq"), num(full.value(), "last_seq") + 1);
    app.reset();
  }
}

TEST_F(LongHistory, TheStoredDirectoryFollowsEveryChangeBetweenUnchangedPolls) {
  seed(3, 0);
  auto stored_receipts = [&] {
    auto listed = app->call("directory");
    EXPECT_TRUE(listed.ok) << listed.json;
    return *listed.value().find("read_receipts")->as_bool();
  };
  ASSERT_TRUE(app->call("sync").ok);
  // On, off and on again, each followed by two polls, the second of which finds nothing new:
  // the third directory is spelt as the first was, and is stored again all the same.
  for (const bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    ASSERT_TRUE(
        app->call("set_read_receipts", on ? R"({"enabled":true})" : R"({"enabled":false})").ok);
    for (int poll = 0; poll < 2; ++poll) {
      ASSERT_TRUE(app->call("sync").ok);
      EXPECT_EQ(stored_receipts(), on) << poll;
    }
  }
}

}  // namespace
}  // namespace pelnix::testing
