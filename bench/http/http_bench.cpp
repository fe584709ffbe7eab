// The service client's HTTP layer against a loopback server: many small GETs at once through one
// ApiClient, and one 64 MiB download. bench/http/run compares the same work done by the curl
// command-line tool.
//
//   bench_http [--server=http://127.0.0.1:PORT/] [benchmark flags]   measure
//   bench_http --serve                                                 only serve, until stdin ends

#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "bench/http/loopback_server.hpp"
#include "core/client/api_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"

namespace pelnix::bench {
namespace {

using client::ApiClient;
using client::HttpMethod;
using runtime::awaitable;
namespace asio = runtime::asio;

constexpr int kSmallRequests = 1000;
constexpr int kInFlight = 100;

struct Setup {
  std::optional<LoopbackServer> own_server;
  std::string url;
  std::unique_ptr<runtime::Runtime> rt;
};

Setup& setup() {
  static Setup s;
  return s;
}

template <class T>
T run(awaitable<T> a) {
  return asio::co_spawn(setup().rt->executor(), std::move(a), asio::use_future).get();
}

awaitable<int> small_gets(const ApiClient& api, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto body = co_await client::fetch_json_reply(build_api_request(api, HttpMethod::Get, "/small"));
    if (body && body->size() == 64) ++ok;
  }
  co_return ok;
}

// Each round starts with a new client, as the curl command does, so connections are made anew.
ApiClient fresh_client() {
  auto api = client::new_api_client(setup().rt->executor(), setup().url);
  if (!api) throw std::runtime_error(api.error().describe());
  return std::move(*api);
}

void BM_SmallGets(benchmark::State& state) {
  for (auto _ : state) {
    ApiClient api = fresh_client();
    std::vector<std::future<int>> lanes;
    for (int i = 0; i < kInFlight; ++i)
      lanes.push_back(asio::co_spawn(setup().rt->executor(), small_gets(api, kSmallRequests / kInFlight),
                                     asio::use_future));
    int ok = 0;
    for (auto& lane : lanes) ok += lane.get();
    if (ok != kSmallRequests) state.SkipWithError("a small GET failed");
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
  state.counters["in_flight"] = kInFlight;
}
BENCHMARK(BM_SmallGets)->UseRealTime()->Unit(benchmark::kMillisecond);

// The body taken piece by piece and dropped, as `curl -o /dev/null` does; or read whole into
// memory with read_body_limited, which on top pays for filling 64 MiB of fresh memory.
awaitable<std::size_t> download(const ApiClient& api, bool into_memory) {
  auto response = co_await client::send_checked(build_api_request(api, HttpMethod::Get, "/big"));
  if (!response) co_return 0;
  if (into_memory) {
    auto body = co_await client::read_body_limited(*response, LoopbackServer::kBigBodySize);
    co_return body ? body->size() : 0;
  }
  std::size_t total = 0;
  while (true) {
    auto piece = co_await response->next_chunk();
    if (!piece) co_return 0;
    if (!*piece) co_return total;
    total += (*piece)->size();
  }
}

void BM_Download64MiB(benchmark::State& state) {
  const bool into_memory = state.range(0) != 0;
  for (auto _ : state) {
    ApiClient api = fresh_client();
    if (run(download(api, into_memory)) != LoopbackServer::kBigBodySize)
      state.SkipWithError("the download failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LoopbackServer::kBigBodySize));
}
BENCHMARK(BM_Download64MiB)->ArgName("into_memory")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelnix::bench

int main(int argc, char** argv) {
  using namespace pelnix::bench;
  std::vector<char*> rest;
  bool serve_only = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0)
      serve_only = true;
    else if (std::strncmp(argv[i], "--server=", 9) == 0)
      setup().url = argv[i] + 9;
    else
      rest.push_back(argv[i]);
  }
  if (serve_only) {
    LoopbackServer server;
    std::cout << "listening on " << server.url() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  }
  if (setup().url.empty()) {
    setup().own_server.emplace();
    setup().url = setup().own_server->url();
  }
  setup().rt = std::make_unique<pelnix::runtime::Runtime>(4);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup().rt.reset();
  return 0;
}
