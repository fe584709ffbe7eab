// Staging what a user shares, next to the tools that do the nearest work on the same inputs in
// the same folder: a 256 MiB file against cp, a folder of 4,000 small files against
// zip -0 -r. A tool's process start is measured on an empty input and taken off its times, so
// the comparison is of the work alone. Staging also flushes its copy to the disk and hashes it
// once more; "cp + fsync" is cp followed by the same flush, to show what the flush costs.
//
//   bench_staging [--dir=FOLDER] [benchmark flags]      FOLDER: where inputs and outputs go
//                                                       (default: a new folder under /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_flags.hpp"
#include "core/staging/staging.hpp"
#include "core/util/random.hpp"

extern char** environ;

namespace pelnix::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigFile = 256ull * 1024 * 1024;
constexpr int kSmallFiles = 4000;

fs::path g_dir;

fs::path big_file() {
  return g_dir / "in" / "big.bin";
}
fs::path small_folder() {
  return g_dir / "in" / "Folder";
}
fs::path empty_file() {
  return g_dir / "in" / "empty.bin";
}
fs::path empty_folder() {
  return g_dir / "in" / "Empty";
}
fs::path out() {
  return g_dir / "out";
}

void write_bytes(const fs::path& p, std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : b) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

void make_inputs() {
  fs::create_directories(g_dir / "in");
  fs::create_directories(out());
  if (!fs::exists(big_file())) {
    std::ofstream f(big_file(), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    std::uint32_t x = 7;
    for (std::uint64_t i = 0; i < kBigFile / chunk.size(); ++i) {
      for (char& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  if (!fs::exists(small_folder())) {
    // 40 sub-folders of 100 files from 1 to 8 KiB: a source tree or a photo folder's sidecars.
    for (int i = 0; i < kSmallFiles; ++i) {
      const fs::path sub = small_folder() / ("d" + std::to_string(i / 100));
      fs::create_directories(sub);
      write_bytes(sub / ("f" + std::to_string(i) + ".txt"), 1024 + (i * 977) % 7168, i);
    }
  }
  std::ofstream(empty_file(), std::ios::binary);
  fs::create_directories(empty_folder());
}

// Runs a tool to its end with its output dropped; the wall time it took.
double run_tool(std::vector<std::string> args, const fs::path& cwd = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return seconds;
}

// The median wall time of the tool on an empty input: its process start and exit.
double start_cost(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& made) {
  std::vector<double> t;
  for (int i = 0; i < 15; ++i) {
    t.push_back(run_tool(args, cwd));
    fs::remove(made);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync failed");
  ::close(fd);
}

void stage(benchmark::State& state, const fs::path& source) {
  const fs::path dest = out() / "upload.part";
  for (auto _ : state) {
    auto a = staging::stage_attachment(source, dest, Uuid::new_v4());
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(a->sha256);
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
}

void BM_StageFile256MiB(benchmark::State& state) {
  stage(state, big_file());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_StageFile256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StageFolder4000(benchmark::State& state) {
  stage(state, small_folder());
}
BENCHMARK(BM_StageFolder4000)->UseRealTime()->Unit(benchmark::kMillisecond);

// cp of the file into the same output folder, its start taken off; with `flush`, followed by
// the flush to disk that staging does as well.
void BM_Cp256MiB(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const fs::path dest = out() / "cp.bin";
  const double start = start_cost({"cp", empty_file().string(), dest.string()}, {}, dest);
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_tool({"cp", big_file().string(), dest.string()});
    if (flush) fsync_path(dest);
    double all = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(std::max(0.0, all - start));
    fs::remove(dest);
  }
  state.counters["start_ms"] = start * 1000;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_Cp256MiB)
    ->ArgName("fsync")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// zip -0 -r of the folder from its parent, as the archive's entries are named, into the same
// output folder, its start (zipping an empty folder) taken off; with `flush`, followed by the
// archive's flush to disk.
void BM_Zip0Folder4000(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const fs::path dest = out() / "zip.zip";
  const double start = start_cost({"zip", "-q", "-0", "-r", dest.string(), "Empty"},
                                  empty_folder().parent_path(), dest);
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_tool({"zip", "-q", "-0", "-r", dest.string(), "Folder"}, small_folder().parent_path());
    if (flush) fsync_path(dest);
    double all = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(std::max(0.0, all - start));
    fs::remove(dest);
  }
  state.counters["start_ms"] = start * 1000;
}
BENCHMARK(BM_Zip0Folder4000)
    ->ArgName("fsync")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelnix::bench

int main(int argc, char** argv) {
  using namespace pelnix::bench;
  BenchFlags flags(argc, argv, {"dir"});
  if (auto dir = flags.get("dir")) g_dir = *dir;
  const bool own_dir = g_dir.empty();
  if (own_dir)
    g_dir = fs::temp_directory_path() / ("pelnix-bench-staging-" + pelnix::random_alphanumeric(8));
  make_inputs();
  benchmark::Initialize(flags.rest_argc(), flags.rest_argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (own_dir) fs::remove_all(g_dir);
  return 0;
}
