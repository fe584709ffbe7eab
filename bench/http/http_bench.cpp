// The service client's HTTP layer against a loopback server, each benchmark next to its
// baseline (BM_Curl...): libcurl alone, in this process, doing the same work on the same server.
// bench/http/run prints the ratios.
//
//   bench_http [--server=http://127.0.0.1:PORT/] [benchmark flags]

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "bench/bench_flags.hpp"
#include "bench/http/curl_baseline.hpp"
#include "bench/http/loopback_server.hpp"
#include "core/client/api_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"

namespace pelnix::bench {
namespace {

using client::ApiClient;
using http::HttpMethod;
using runtime::awaitable;
namespace asio = runtime::asio;

constexpr int kSmallRequests = 1000;
constexpr int kInFlight = 100;
constexpr int kChunkRequests = 256;

struct Setup {
  std::optional<LoopbackServer> own_server;
  std::string url;
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<CurlBaseline> curl;
};

Setup& setup() {
  static Setup s;
  return s;
}

template <class T>
T run(awaitable<T> a) {
  return asio::co_spawn(setup().rt->executor(), std::move(a), asio::use_future).get();
}

// Each round starts with a new client, as each baseline round starts with new curl handles, so
// connections are made anew.
ApiClient fresh_client() {
  auto api = client::new_api_client(setup().rt->executor(), setup().url);
  if (!api) throw std::runtime_error(api.error().describe());
  return std::move(*api);
}

// `count` GETs of `route` one after the other, each body read whole with read_body_limited.
awaitable<std::size_t> gets(const ApiClient& api, std::string route, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto body = co_await client::fetch_json_reply(build_api_request(api, HttpMethod::Get, route));
    if (body) total += body->size();
  }
  co_return total;
}

void check(benchmark::State& state, std::size_t got, std::size_t wanted) {
  if (got != wanted) state.SkipWithError("a request failed");
}

// 1000 small GETs with 100 in flight: `curl --parallel --parallel-max 100`.
void BM_SmallGetsParallel(benchmark::State& state) {
  for (auto _ : state) {
    ApiClient api = fresh_client();
    std::vector<std::future<std::size_t>> lanes;
    for (int i = 0; i < kInFlight; ++i)
      lanes.push_back(asio::co_spawn(setup().rt->executor(),
                                     gets(api, "/small", kSmallRequests / kInFlight),
                                     asio::use_future));
    std::size_t total = 0;
    for (auto& lane : lanes) total += lane.get();
    check(state, total, kSmallRequests * LoopbackServer::kSmallBodySize);
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}
void BM_CurlSmallGetsParallel(benchmark::State& state) {
  for (auto _ : state)
    check(state, setup().curl->parallel("small", kSmallRequests, kInFlight),
          kSmallRequests * LoopbackServer::kSmallBodySize);
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

// 1000 small GETs one after the other: what a single task's round trips cost.
void BM_SmallGetsSequential(benchmark::State& state) {
  for (auto _ : state) {
    ApiClient api = fresh_client();
    check(state, run(gets(api, "/small", kSmallRequests)),
          kSmallRequests * LoopbackServer::kSmallBodySize);
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}
void BM_CurlSmallGetsSequential(benchmark::State& state) {
  for (auto _ : state)
    check(state, setup().curl->sequential("small", kSmallRequests, true),
          kSmallRequests * LoopbackServer::kSmallBodySize);
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

// 256 chunks of 1 MiB one after the other, each into a buffer of its own, as a transfer worker
// fetches a file.
void BM_ChunkGets(benchmark::State& state) {
  for (auto _ : state) {
    ApiClient api = fresh_client();
    check(state, run(gets(api, "/chunk", kChunkRequests)),
          kChunkRequests * LoopbackServer::kChunkBodySize);
  }
  state.SetBytesProcessed(state.iterations() * kChunkRequests * LoopbackServer::kChunkBodySize);
}
void BM_CurlChunkGets(benchmark::State& state) {
  for (auto _ : state)
    check(state, setup().curl->sequential("chunk", kChunkRequests, true),
          kChunkRequests * LoopbackServer::kChunkBodySize);
  state.SetBytesProcessed(state.iterations() * kChunkRequests * LoopbackServer::kChunkBodySize);
}

// 256 chunks of 1 MiB sent one after the other, each from a buffer of its own, as a transfer
// worker sends a file, and each small answer read.
awaitable<std::size_t> puts(const ApiClient& api, const std::string& chunk, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    http::HttpRequest put = build_api_request(api, HttpMethod::Put, "/upload");
    put.body(std::string(chunk), "application/octet-stream");
    auto answer = co_await client::fetch_json_reply(std::move(put));
    if (answer) total += answer->size();
  }
  co_return total;
}

const std::string& upload_chunk() {
  static const std::string chunk(LoopbackServer::kChunkBodySize, 'u');
  return chunk;
}

void BM_ChunkPuts(benchmark::State& state) {
  for (auto _ : state) {
    ApiClient api = fresh_client();
    check(state, run(puts(api, upload_chunk(), kChunkRequests)),
          kChunkRequests * LoopbackServer::kSmallBodySize);
  }
  state.SetBytesProcessed(state.iterations() * kChunkRequests * LoopbackServer::kChunkBodySize);
}
void BM_CurlChunkPuts(benchmark::State& state) {
  for (auto _ : state)
    check(state, setup().curl->puts("upload", kChunkRequests, upload_chunk()),
          kChunkRequests * LoopbackServer::kSmallBodySize);
  state.SetBytesProcessed(state.iterations() * kChunkRequests * LoopbackServer::kChunkBodySize);
}

// One 64 MiB download, its body taken piece by piece and dropped (as `curl -o /dev/null`), or
// read whole into memory with read_body_limited, which on top pays for filling 64 MiB of fresh
// memory.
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
    check(state, run(download(api, into_memory)), LoopbackServer::kBigBodySize);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(LoopbackServer::kBigBodySize));
}
void BM_CurlDownload64MiB(benchmark::State& state) {
  const bool into_memory = state.range(0) != 0;
  for (auto _ : state)
    check(state, setup().curl->sequential("big", 1, into_memory), LoopbackServer::kBigBodySize);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(LoopbackServer::kBigBodySize));
}

// The first download with its body dropped that a process makes takes several times as long as
// the later ones: the pieces of `next_chunk` come from memory the allocator has yet to fault in.
// Left to the benchmarks, whichever repetition came first paid for it, so a mean depended on the
// order. Two downloads of each side before the benchmarks pay for it instead; the time and the
// page faults of the first (cold) and the second (warm) go into the output's context.
void warm_up() {
  auto record = [](const std::string& name, auto&& work) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const bool whole = work() == LoopbackServer::kBigBodySize;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    benchmark::AddCustomContext(name + "_ms", whole ? std::to_string(ms) : std::string("failed"));
    benchmark::AddCustomContext(name + "_faults",
                                std::to_string(after.ru_minflt - before.ru_minflt));
  };
  for (const char* round : {"cold", "warm"}) {
    record(std::string(round) + "_download", [] {
      ApiClient api = fresh_client();
      return run(download(api, false));
    });
    record(std::string(round) + "_curl_download",
           [] { return setup().curl->sequential("big", 1, false); });
  }
}

// Each of ours is followed by its baseline, so that both see the same state of the machine.
BENCHMARK(BM_SmallGetsParallel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSmallGetsParallel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallGetsSequential)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSmallGetsSequential)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkGets)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlChunkGets)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkPuts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlChunkPuts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download64MiB)
    ->ArgName("into_memory")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload64MiB)
    ->ArgName("into_memory")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelnix::bench

int main(int argc, char** argv) {
  using namespace pelnix::bench;
  BenchFlags flags(argc, argv, {"server"});
  if (auto server = flags.get("server")) setup().url = *server;
  if (setup().url.empty()) {
    setup().own_server.emplace();
    setup().url = setup().own_server->url();
  }
  // BENCH_HTTP_WORKERS=N runs the run time with N workers instead of 4.
  const char* workers = std::getenv("BENCH_HTTP_WORKERS");
  setup().rt =
      std::make_unique<pelnix::runtime::Runtime>(workers != nullptr ? std::atoi(workers) : 4);
  setup().curl.emplace(setup().url);
  warm_up();
  benchmark::Initialize(flags.rest_argc(), flags.rest_argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup().rt.reset();
  return 0;
}
