// UnchangedPoll/conversations:<n>: what one `sync` poll that finds nothing new costs the back end,
// from the request to the reply's text, for an account whose service page carries a directory of
// <n> conversations: 2,000 (a history of years, about 0.9 MB of JSON on every page) against 3
// (a small account), the baseline. The service is a loopback server that answers every page
// with the same prepared text, so what is measured is the client: the round trip on loopback,
// reading the page, storing it and answering. BareFetch/conversations:<n> is the same GET read
// whole and nothing more, the least any client pays to receive that page.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/history/numbered.hpp"
#include "bench/http/loopback_server.hpp"
#include "core/client/api_client.hpp"
#include "core/client/chat_client.hpp"
#include "core/history/sync_pass.hpp"
#include "core/records/directory.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/util/random.hpp"

namespace {

using namespace pelnix;
namespace fs = std::filesystem;
namespace asio = runtime::asio;

using bench::numbered;

records::User person(std::uint32_t n) {
  return {numbered(n, 0xb0), "person_" + std::to_string(n)};
}

const records::User& me() {
  static const records::User user{numbered(0, 0xa0), "years"};
  return user;
}

// The directory of an account with `conversations` conversations shaped as bench/years seeds
// them: a direct conversation with each of up to 400 contacts, 50 groups of 50 and small groups
// of 3 to 8 for the rest, each with a title (groups), a preview and its positions.
std::string directory_text(std::uint32_t conversations) {
  records::Directory d;
  const std::uint32_t contacts = std::min<std::uint32_t>(400, conversations);
  for (std::uint32_t i = 0; i < contacts; ++i) d.contacts.push_back(person(i));
  for (std::uint32_t i = 0; i < conversations; ++i) {
    records::Conversation c;
    c.id = numbered(i, 0xc0);
    c.members = {me()};
    const std::uint32_t size = i < contacts ? 2 : i < contacts + 50 ? 50 : 3 + i % 6;
    for (std::uint32_t m = 1; m < size; ++m) c.members.push_back(person((i * 7 + m) % 402));
    if (size > 2) c.title = "Garden crew " + std::to_string(i);
    c.activity_at = 1'700'000'000'000 + i * 1000;
    c.preview = "Message number " + std::to_string(i) + ": see you at the station at seven";
    c.preview_seq = 1000 + i;
    c.latest_seq = 1000 + i;
    c.read_through = 1000 + i;
    d.conversations.push_back(std::move(c));
  }
  return records::directory_to_json(d);
}

// A sync page with no messages and no recalls: what every unchanged poll receives.
std::string idle_page(std::uint32_t conversations) {
  return R"({"directory":)" + directory_text(conversations) +
         R"(,"messages":[],"recalls":[],"server_time":1700000000000,"delivery_batch":null})";
}

std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One signed-in client on a fresh profile, served the idle page of `conversations`.
struct Account {
  std::string page_answer;
  bench::LoopbackServer server;
  fs::path data = fs::temp_directory_path() / ("pelnix-bench-" + random_alphanumeric(8));
  client::ChatClientRef chat;

  Account(runtime::Runtime& rt, std::uint32_t conversations)
      : page_answer(answer(idle_page(conversations))),
        server([this](int fd, std::string_view head, std::string_view) {
          if (head.starts_with("GET /v1/sync"))
            return bench::LoopbackServer::send_all(fd, page_answer);
          return bench::LoopbackServer::send_all(fd, answer("{}"));
        }) {
    auto api = client::new_api_client(rt.executor(), server.url());
    if (!api) throw std::runtime_error(api.error().describe());
    api->set_token("bench-token");
    auto opened =
        asio::co_spawn(rt.executor(), client::open_local_profile(data, std::move(*api), me()),
                       asio::use_future)
            .get();
    if (!opened) throw std::runtime_error(opened.error().describe());
    chat = std::move(*opened);
  }
  ~Account() {
    chat.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
};

runtime::Runtime& run_time() {
  static runtime::Runtime rt(2);
  return rt;
}

// One poll as the sync command makes it: the pass, then the reply to a page that holds the
// revision of the last answer.
runtime::awaitable<Result<std::string>> poll(client::ChatClient& chat,
                                             std::optional<std::uint64_t> held) {
  PELNIX_CO_TRY_ASSIGN(first, co_await history::begin_sync_pass(chat));
  co_return first.answer.reply(held);
}

void UnchangedPoll(benchmark::State& state) {
  runtime::Runtime& rt = run_time();
  Account account(rt, static_cast<std::uint32_t>(state.range(0)));
  auto run = [&](std::optional<std::uint64_t> held) {
    return asio::co_spawn(rt.executor(), poll(*account.chat, held), asio::use_future).get();
  };
  // The first pass stores the directory and reads the previews; the page then holds its
  // revision, which the following passes find current.
  auto first = run(std::nullopt);
  if (!first) {
    state.SkipWithError(first.error().describe().c_str());
    return;
  }
  const std::uint64_t held = account.chat->sync_memo->head->revision;
  std::size_t reply = 0;
  for (auto _ : state) {
    auto text = run(held);
    if (!text) {
      state.SkipWithError(text.error().describe().c_str());
      break;
    }
    reply = text->size();
  }
  state.counters["page_bytes"] = static_cast<double>(account.page_answer.size());
  state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(UnchangedPoll)
    ->Arg(3)
    ->Arg(2000)
    ->ArgName("conversations")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

runtime::awaitable<Result<http::Bytes>> fetch_page(const client::ApiClient& api) {
  co_return co_await client::fetch_json_reply(
      build_api_request(api, http::HttpMethod::Get, "/v1/sync"));
}

void BareFetch(benchmark::State& state) {
  runtime::Runtime& rt = run_time();
  Account account(rt, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto body =
        asio::co_spawn(rt.executor(), fetch_page(account.chat->api), asio::use_future).get();
    if (!body) {
      state.SkipWithError(body.error().describe().c_str());
      break;
    }
    benchmark::DoNotOptimize(body->data());
  }
}
BENCHMARK(BareFetch)
    ->Arg(3)
    ->Arg(2000)
    ->ArgName("conversations")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
