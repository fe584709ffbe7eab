// The transfer worker moving 256 MiB each way between a profile of its own and a loopback file
// service of the benchmark's own: every chunk a request of 1 MiB, every chunk a saved row, the
// download verified and published at the end. Each measurement has a twin that gives libcurl
// alone, in this process, the same work against the same server (bench/http/curl_baseline.*):
// the same bytes read from or written into a file in the same folder, flushed to disk where our
// side flushes them. No process start is counted on either side.
//
//   bench_transfer [--dir=FOLDER] [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "bench/bench_flags.hpp"
#include "bench/http/curl_baseline.hpp"
#include "bench/http/loopback_server.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/chat_client.hpp"
#include "core/transfer/publish_download.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/util/hex.hpp"
#include "core/util/random.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::bench {
namespace {

namespace fs = std::filesystem;
using records::Direction;
using records::StoredTransfer;
using runtime::awaitable;
using transfer::kChunkSize;
namespace asio = runtime::asio;

constexpr std::uint64_t kFileSize = 256 * kChunkSize;

// Every chunk of the served file holds the same bytes; the file's digest follows from them.
const std::string& chunk_bytes() {
  static const std::string bytes = [] {
    std::string b(kChunkSize, '\0');
    std::uint32_t x = 12345;
    for (char& c : b) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return b;
  }();
  return bytes;
}

const std::string& file_digest() {
  static const std::string digest = [] {
    Sha256 h;
    for (std::uint64_t i = 0; i < kFileSize / kChunkSize; ++i) h.update(chunk_bytes());
    Sha256Digest d = h.finish();
    return to_hex(d);
  }();
  return digest;
}

// The four file routes of the chat service, answered from memory.
bool serve_files(int fd, std::string_view head, std::string_view body) {
  auto answer = [fd](std::string_view status, std::string_view type, std::string_view content) {
    std::string h = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    return LoopbackServer::send_all(fd, h) && LoopbackServer::send_all(fd, content);
  };
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::string_view path = line.substr(line.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  auto offset = [&] {
    std::uint64_t v = 0;
    std::string_view digits = path.substr(path.rfind('/') + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
  };
  if (line.starts_with("POST") && path.ends_with("/uploads"))
    return answer("200 OK", "application/json", R"({"received":0,"complete":false})");
  if (line.starts_with("POST") && path.ends_with("/complete"))
    return answer("201 Created", "application/json", R"({"seq":1})");
  if (line.starts_with("PUT")) {
    std::string progress =
        R"({"received":)" + std::to_string(offset() + body.size()) + R"(,"complete":false})";
    return answer("200 OK", "application/json", progress);
  }
  if (line.starts_with("GET")) {
    const std::uint64_t at = offset();
    const std::uint64_t n = at >= kFileSize ? kChunkSize : std::min(kChunkSize, kFileSize - at);
    return answer("200 OK", "application/octet-stream",
                  std::string_view(chunk_bytes()).substr(0, n));
  }
  return answer("404 Not Found", "text/plain", "");
}

struct Setup {
  std::optional<LoopbackServer> server;
  std::string url;
  fs::path dir;
  std::unique_ptr<runtime::Runtime> rt;
  session::ChatClientRef client;
  Uuid conversation = Uuid::new_v4();
};

Setup& setup() {
  static Setup s;
  return s;
}

template <class T>
T run(awaitable<T> a) {
  return asio::co_spawn(setup().rt->executor(), std::move(a), asio::use_future).get();
}

session::ChatClientRef open_client() {
  auto api = client::new_api_client(setup().rt->executor(), setup().url);
  if (!api) throw std::runtime_error(api.error().describe());
  api->set_token(std::string(64, 'a'));
  records::User account{Uuid::new_v4(), "bench"};
  auto made = run(session::open_local_profile(setup().dir / "data", *api, account));
  if (!made) throw std::runtime_error(made.error().describe());
  return *made;
}

StoredTransfer record(Direction direction) {
  StoredTransfer r;
  r.transfer.attachment = {Uuid::new_v4(), "big.bin", records::AttachmentKind::File, kFileSize,
                           file_digest()};
  r.transfer.conversation_id = setup().conversation;
  r.transfer.direction = direction;
  r.transfer.status = records::TransferStatus::Paused;
  return r;
}

// Starts the stored transfer and waits for its worker; its final status.
records::TransferStatus run_transfer(const StoredTransfer& r) {
  session::ChatClientRef c = setup().client;
  return run([&]() -> awaitable<records::TransferStatus> {
    runtime::TaskHandle task;
    {
      auto running = co_await c->transfers.running.lock();
      auto started =
          co_await transfer::start_transfer(*setup().rt, session::shared_transfers(c), *running, r);
      if (!started) co_return records::TransferStatus::Failed;
      task = running->at({r.transfer.attachment.id, r.transfer.direction}).task;
    }
    co_await task.wait();
    auto stored =
        co_await transfer::load_transfer(*c, r.transfer.attachment.id, r.transfer.direction);
    co_return stored&&* stored ? (*stored)->transfer.status : records::TransferStatus::Failed;
  }());
}

void write_staged(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t i = 0; i < kFileSize / kChunkSize; ++i)
    out.write(chunk_bytes().data(), kChunkSize);
}

void BM_Upload256MiB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    StoredTransfer r = record(Direction::Upload);
    write_staged(transfer::transfer_part_path(*setup().client,
                                              {r.transfer.attachment.id, Direction::Upload}));
    if (!run(transfer::save_transfer_progress(*setup().client, r)))
      state.SkipWithError("could not store the row");
    state.ResumeTiming();
    if (run_transfer(r) != records::TransferStatus::Complete)
      state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_Upload256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Download256MiB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    StoredTransfer r = record(Direction::Download);
    const fs::path destination =
        setup().dir / ("saved-" + r.transfer.attachment.id.to_string() + ".bin");
    r.destination = destination;
    if (!run(transfer::save_transfer_progress(*setup().client, r)))
      state.SkipWithError("could not store the row");
    state.ResumeTiming();
    if (run_transfer(r) != records::TransferStatus::Complete) {
      state.SkipWithError("the download failed");
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove(destination, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_Download256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// libcurl's side of the upload: the start request, the 256 PUTs with curl reading each body from
// the staged file itself, the completion; no rows, since curl keeps none.
void BM_CurlUpload256MiB(benchmark::State& state) {
  const fs::path staged = setup().dir / "curl-staged.bin";
  write_staged(staged);
  CurlBaseline curl(setup().url);
  const std::string id = Uuid::new_v4().to_string();
  const std::string start = R"({"id":")" + id + R"(","name":"big.bin","kind":"file","size":)" +
                            std::to_string(kFileSize) + R"(,"sha256":")" + file_digest() + "\"}";
  for (auto _ : state) {
    const std::size_t sent =
        curl.upload_file("v1/conversations/" + setup().conversation.to_string() + "/uploads", start,
                         "v1/files/" + id + "/chunks/", "v1/files/" + id + "/complete", staged,
                         kChunkSize, static_cast<int>(kFileSize / kChunkSize));
    if (sent != kFileSize) state.SkipWithError("curl's upload failed");
  }
  fs::remove(staged);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_CurlUpload256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// libcurl's side of the download: the 256 GETs written into one file as they arrive, then that
// file's data flushed to disk; no verification, no rows and no second copy, which our side has.
void BM_CurlDownload256MiB(benchmark::State& state) {
  CurlBaseline curl(setup().url);
  const fs::path file = setup().dir / "curl-download.bin";
  for (auto _ : state) {
    const std::size_t got =
        curl.download_file("v1/files/" + Uuid::new_v4().to_string() + "/chunks/", kChunkSize,
                           static_cast<int>(kFileSize / kChunkSize), file);
    if (got != kFileSize) {
      state.SkipWithError("curl's download failed");
      break;
    }
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_CurlDownload256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// A row of the profile's transfer table for a baseline that saves its progress as the worker
// does: stored as running with a flushed commit (as the transfer is started), `received`
// advanced by one chunk per save, and at the end stored as complete with a flushed commit.
struct BaselineRow {
  StoredTransfer row;
  explicit BaselineRow(Direction direction) : row(record(direction)) {}
  void start() {
    row.transfer.status = records::TransferStatus::Running;
    if (!run(transfer::save_transfer_progress(*setup().client, row)))
      throw std::runtime_error("could not store the row");
  }
  bool save_chunk(int i) {
    row.transfer.received = static_cast<std::uint64_t>(i + 1) * kChunkSize;
    return run(transfer::save_chunk_progress(*setup().client, row)).has_value();
  }
  bool finish() {
    row.transfer.status = records::TransferStatus::Complete;
    return run(transfer::save_transfer_progress(*setup().client, row)).has_value();
  }
};

// How much of the worker's own start and ending a baseline does besides the chunks and their
// row saves: nothing (0); the row's first and last saves, each a flushed commit (1); those and
// the deletion of the partial file once the last save is in, a download's received data or an
// upload's staged copy (2).
struct Ending {
  bool saves = false, deletion = false;
  explicit Ending(const benchmark::State& state)
      : saves(state.range(0) >= 1), deletion(state.range(0) >= 2) {}
};

// The verified copy written out plainly: the file copied beside `destination` through one
// 128 KiB buffer with SHA-256 taken on the way, the digest compared, the copy flushed
// (fdatasync) and moved onto `destination` with a rename that never replaces.
bool verified_copy(const fs::path& partial, const fs::path& destination) {
  static std::vector<std::uint8_t> buffer(128 * 1024);
  const fs::path copy = destination.parent_path() / ".baseline-copy.tmp";
  const int from = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = from >= 0 && to >= 0;
  Sha256 hash;
  for (ssize_t n = 0; ok && (n = ::read(from, buffer.data(), buffer.size())) != 0;) {
    ok = n > 0;
    if (!ok) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    ok = ::write(to, buffer.data(), static_cast<std::size_t>(n)) == n;
  }
  if (ok) {
    const Sha256Digest digest = hash.finish();
    ok = to_hex(digest) == file_digest();
  }
  ok = ok && ::fdatasync(to) == 0;
  ok = ok &&
       ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0;
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  if (!ok) ::unlink(copy.c_str());
  return ok;
}

// libcurl's side of the whole download with the work the worker owes: the 256 GETs written into
// the partial file as they arrive, the transfer's row saved after each chunk through the same
// call the worker makes, then the verified copy, its flush and the rename that never replaces;
// with the ending (`Ending`), also the row's first and last saves and the partial file's deletion.
void BM_CurlDownloadSavedVerified256MiB(benchmark::State& state) {
  CurlBaseline curl(setup().url);
  const fs::path partial = setup().dir / "curl-partial.bin";
  const fs::path destination = setup().dir / "curl-published.bin";
  const Ending ending(state);
  for (auto _ : state) {
    state.PauseTiming();
    BaselineRow row(Direction::Download);
    if (!ending.saves) row.start();
    state.ResumeTiming();
    if (ending.saves) row.start();
    const std::size_t got =
        curl.download_file("v1/files/" + Uuid::new_v4().to_string() + "/chunks/", kChunkSize,
                           static_cast<int>(kFileSize / kChunkSize), partial, false,
                           [&row](int i) { return row.save_chunk(i); });
    if (got != kFileSize || !verified_copy(partial, destination) ||
        (ending.saves && !row.finish()) || (ending.deletion && ::unlink(partial.c_str()) != 0)) {
      state.SkipWithError("curl's download failed");
      break;
    }
    state.PauseTiming();
    fs::remove(partial);
    fs::remove(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_CurlDownloadSavedVerified256MiB)
    ->ArgName("ending")
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// libcurl's upload with the transfer's row saved after each chunk, as the worker saves it; with
// the ending (`Ending`), also the row's first and last saves and the deletion of the staged
// copy. With either, the staged copy is a new file before each round, as the worker's is.
void BM_CurlUploadSaved256MiB(benchmark::State& state) {
  const fs::path staged = setup().dir / "curl-staged-saved.bin";
  const Ending ending(state);
  if (!ending.saves) write_staged(staged);
  CurlBaseline curl(setup().url);
  const std::string id = Uuid::new_v4().to_string();
  const std::string start = R"({"id":")" + id + R"(","name":"big.bin","kind":"file","size":)" +
                            std::to_string(kFileSize) + R"(,"sha256":")" + file_digest() + "\"}";
  for (auto _ : state) {
    state.PauseTiming();
    BaselineRow row(Direction::Upload);
    if (ending.saves)
      write_staged(staged);  // a new file: the one before was deleted
    else
      row.start();
    state.ResumeTiming();
    if (ending.saves) row.start();
    const std::size_t sent = curl.upload_file(
        "v1/conversations/" + setup().conversation.to_string() + "/uploads", start,
        "v1/files/" + id + "/chunks/", "v1/files/" + id + "/complete", staged, kChunkSize,
        static_cast<int>(kFileSize / kChunkSize), [&row](int i) { return row.save_chunk(i); });
    if (sent != kFileSize || (ending.saves && !row.finish()) ||
        (ending.deletion && ::unlink(staged.c_str()) != 0))
      state.SkipWithError("curl's upload failed");
    if (ending.saves && !ending.deletion) {
      state.PauseTiming();
      fs::remove(staged);
      state.ResumeTiming();
    }
  }
  fs::remove(staged);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_CurlUploadSaved256MiB)
    ->ArgName("ending")
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The chunk requests alone, one after the other as the worker makes them, with nothing else:
// the PUTs each from a buffer of its own, the GETs each into a buffer of its own (files_request).
// What the HTTP layer costs of the transfers above.
void BM_ChunkRequests(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  session::ChatClientRef c = setup().client;
  for (auto _ : state) {
    bool ok = run([&]() -> awaitable<bool> {
      const Uuid id = Uuid::new_v4();
      const std::string route = "/v1/files/" + id.to_string() + "/chunks/";
      for (std::uint64_t at = 0; at < kFileSize; at += kChunkSize) {
        if (upload) {
          http::HttpRequest put =
              client::build_api_request(c->api, http::HttpMethod::Put, route + std::to_string(at));
          put.body(chunk_bytes(), "application/octet-stream");
          auto answer = co_await client::fetch_json_reply(std::move(put));
          if (!answer) co_return false;
        } else {
          auto chunk = co_await transfer::files_request(*c, id, at, kChunkSize);
          if (!chunk) co_return false;
        }
      }
      co_return true;
    }());
    if (!ok) state.SkipWithError("a chunk request failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_ChunkRequests)
    ->ArgName("upload")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Their twins: libcurl's PUTs each from a fresh copy of the chunk, its GETs each into a buffer
// reserved to the announced length.
void BM_CurlChunkRequests(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  CurlBaseline curl(setup().url);
  const int count = static_cast<int>(kFileSize / kChunkSize);
  for (auto _ : state) {
    const std::string route = "v1/files/" + Uuid::new_v4().to_string() + "/chunks/0";
    const std::size_t moved =
        upload ? curl.puts(route, count, chunk_bytes()) : curl.sequential(route, count, true);
    if (moved == 0) state.SkipWithError("curl's chunk requests failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_CurlChunkRequests)
    ->ArgName("upload")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The download's last step alone, as the worker takes it, on a partial file whose pages are in
// memory as a download leaves them: the copy beside the destination hashed on the way, its
// flush to disk, the move.
void BM_Publish256MiB(benchmark::State& state) {
  const fs::path partial = setup().dir / "partial.bin";
  write_staged(partial);
  const Uuid id = Uuid::new_v4();
  for (auto _ : state) {
    const fs::path destination = setup().dir / "published.bin";
    if (auto published = transfer::publish_download(destination, partial, file_digest(), id);
        !published || !*published) {
      state.SkipWithError("the publication failed");
      break;
    }
    state.PauseTiming();
    fs::remove(destination);
    state.ResumeTiming();
  }
  fs::remove(partial);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_Publish256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Its twin: the same file through the verified copy written out plainly (`verified_copy`).
void BM_VerifiedCopy256MiB(benchmark::State& state) {
  const fs::path partial = setup().dir / "partial-copied.bin";
  write_staged(partial);
  for (auto _ : state) {
    const fs::path copy = setup().dir / "copied.bin";
    if (!verified_copy(partial, copy)) {
      state.SkipWithError("the copy failed");
      break;
    }
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  fs::remove(partial);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_VerifiedCopy256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelnix::bench

int main(int argc, char** argv) {
  using namespace pelnix::bench;
  BenchFlags flags(argc, argv, {"dir"});
  if (auto dir = flags.get("dir")) setup().dir = *dir;
  // The flags first: --help exits from here, before any server or worker thread is running.
  benchmark::Initialize(flags.rest_argc(), flags.rest_argv());
  setup().server.emplace(serve_files);
  setup().url = setup().server->url();
  const bool own_dir = setup().dir.empty();
  if (own_dir)
    setup().dir =
        fs::temp_directory_path() / ("pelnix-bench-transfer-" + pelnix::random_alphanumeric(8));
  fs::create_directories(setup().dir);
  setup().rt = std::make_unique<pelnix::runtime::Runtime>(4);
  setup().client = open_client();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup().client.reset();
  setup().rt.reset();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cerr << "peak resident memory: " << usage.ru_maxrss / 1024 << " MiB\n";
  if (own_dir) fs::remove_all(setup().dir);
  return 0;
}
