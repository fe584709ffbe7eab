// run_transfer: one upload or download, chunk by chunk, from where the data stands: an upload
// from what the service says it holds, a download from what the partial file holds.

#include "core/transfer/transfer_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <variant>

#include "core/client/api_error.hpp"
#include "core/client/service_api.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/staging/staging.hpp"
#include "core/transfer/publish_download.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/util/fd.hpp"

namespace pelnix::transfer {

namespace {

using records::Direction;
using records::StoredTransfer;
using records::TransferStatus;
using runtime::awaitable;

enum class Ending { Complete, Paused };

Error invalid_answer() {
  return client::to_error(client::ApiError::invalid_response());
}

// An open file that closes itself; its blocking calls run on the blocking pool.
class PartFile {
 public:
  PartFile() = default;
  explicit PartFile(int fd) : fd_(fd) {}
  PartFile(PartFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PartFile& operator=(PartFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~PartFile() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Exactly `n` bytes from `offset`; false on a failure or a file that ends too early.
bool read_exactly(int fd, std::uint64_t offset, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The outcome of `request`, or none once the transfer is paused: a request still under way then
// is abandoned, and its chunk counts as never sent nor fetched. The next run starts where the
// row's last whole chunk left off (an upload where the service says it stands).
template <class T>
awaitable<std::optional<Result<T>>> unless_paused(TransferControl& control,
                                                  awaitable<Result<T>> request) {
  using namespace runtime::asio::experimental::awaitable_operators;
  const std::uint64_t seen = control.pausing.generation();
  if (control.paused.load()) co_return std::nullopt;
  std::variant<Result<T>, std::monostate> first =
      co_await (std::move(request) || control.pausing.wait_change(seen));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Waits `pause` unless the transfer is paused first; false when it was.
awaitable<bool> wait_unless_paused(TransferControl& control, std::chrono::milliseconds pause) {
  auto wait = [pause]() -> awaitable<Result<>> {
    co_await runtime::system_clock().sleep_for(pause);
    co_return Result<>{};
  };
  co_return (co_await unless_paused(control, wait())).has_value();
}

// A chunk request that times out (on a slow link, one flow of several can be starved by TCP's
// back-off for longer than the stall window) is sent again after a pause, this often, before
// the transfer fails; the floor still ends each try against a service that trickles.
constexpr int kStallRetries = 3;
constexpr std::chrono::milliseconds kStallPause{3000};
// A chunk the service refuses as not where the upload stands (409) makes the worker ask where
// it stands and go on from there, this often in a row: a chunk request abandoned by a pause or a
// sign-out may have reached the service and been applied after the next run asked.
constexpr int kConflictAsks = 3;

// Whether a run that was killed after publishing, before its row was saved, left this download
// done: the partial file whole, and the destination a regular file of the attachment's size and
// digest. Any doubt reads as no, and the destination check then speaks.
bool published_earlier(const std::filesystem::path& destination,
                       const std::filesystem::path& partial, std::uint64_t size,
                       const std::string& sha256) {
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  const int fd = ::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  Result<std::string> digest = staging::sha256_hex_of(fd);
  return digest && *digest == sha256;
}

class Worker {
  template <class F>
  auto blocking(F f) -> awaitable<std::invoke_result_t<F&>> {
    return runtime::run_blocking(rt_.blocking_pool(), std::move(f));
  }

 public:
  Worker(runtime::Runtime& rt, StoredTransfer& record, client::AccountClient& client,
         TransferControl& control)
      : rt_(rt), record_(record), client_(client), control_(control) {}

  // Where the upload stands: the start request, its answer taken only when it fits the file,
  // and the row saved with it. The ending when there is one already: paused, or complete when
  // the service has the finished file.
  awaitable<Result<std::optional<Ending>>> ask_where_upload_stands() {
    records::Transfer& t = record_.transfer;
    const std::uint64_t size = t.attachment.size;
    std::optional<Result<records::UploadProgress>> started = co_await unless_paused(
        control_, client::post_upload(client_.api, t.conversation_id, t.attachment));
    if (!started) co_return Ending::Paused;
    if (!*started) co_return std::unexpected(std::move(*started).error());
    const records::UploadProgress answer = **started;
    const bool resumable =
        answer.received < size && answer.received % kChunkSize == 0 && !answer.complete;
    if (answer.received != size && !resumable) co_return std::unexpected(invalid_answer());
    t.received = answer.received;
    if (answer.complete) co_return Ending::Complete;
    if (Result<> saved = co_await save(); !saved)
      co_return std::unexpected(std::move(saved).error());
    co_return std::nullopt;
  }

  awaitable<Result<Ending>> upload() {
    records::Transfer& t = record_.transfer;
    const std::uint64_t size = t.attachment.size;
    PELNIX_CO_TRY_ASSIGN(ended, co_await ask_where_upload_stands());
    if (ended) co_return *ended;

    std::filesystem::path staged = part_path();
    auto open_staged = [staged] { return PartFile(::open(staged.c_str(), O_RDONLY | O_CLOEXEC)); };
    PartFile file = co_await blocking(std::move(open_staged));
    if (file.fd() < 0) co_return fail("The staged file is unavailable. Share it again.");

    // Every chunk after the first is read in the job that saves the row of the one before, so
    // that reading it costs no hand-over of its own.
    const int fd = file.fd();
    auto read_chunk = [fd, size](std::uint64_t offset) {
      const std::size_t n = static_cast<std::size_t>(std::min(size - offset, kChunkSize));
      std::string bytes;
      bool read = false;
      bytes.resize_and_overwrite(n, [&](char* p, std::size_t) {
        read = read_exactly(fd, offset, p, n);
        return n;
      });
      return read ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
    };
    std::optional<std::optional<std::string>> ahead;
    int stalls = 0;
    int conflicts = 0;
    for (;;) {
      if (control_.paused.load()) co_return Ending::Paused;
      const std::uint64_t offset = t.received;
      if (offset >= size) break;
      const std::size_t n = static_cast<std::size_t>(std::min(size - offset, kChunkSize));
      std::optional<std::string> chunk;
      if (ahead)
        chunk = std::move(*ahead);
      else
        chunk = co_await blocking([&read_chunk, offset] { return read_chunk(offset); });
      ahead.reset();
      if (!chunk) co_return fail("Could not read the staged attachment");
      std::optional<Result<records::UploadProgress>> step = co_await unless_paused(
          control_, client::put_chunk(client_.api, t.attachment.id, offset, std::move(*chunk)));
      if (!step) co_return Ending::Paused;
      if (!*step) {
        Error failure = std::move(*step).error();
        if (client::is_rejected_with(failure, 409) && ++conflicts <= kConflictAsks) {
          PELNIX_CO_TRY_ASSIGN(asked, co_await ask_where_upload_stands());
          if (asked) co_return *asked;
          continue;
        }
        if (!client::is_timed_out(failure) || ++stalls > kStallRetries)
          co_return std::unexpected(std::move(failure));
        // Sent again from the same offset: had the service taken it after all, it says so.
        if (!co_await wait_unless_paused(control_, kStallPause)) co_return Ending::Paused;
        continue;
      }
      if ((*step)->received != offset + n || (*step)->complete)
        co_return std::unexpected(invalid_answer());
      stalls = 0;
      conflicts = 0;
      t.received = (*step)->received;
      std::move_only_function<void()> read_next;
      if (t.received < size)
        read_next = [&ahead, &read_chunk, next = t.received] { ahead = read_chunk(next); };
      if (Result<> saved = co_await save_chunk_progress(client_, record_, {}, std::move(read_next));
          !saved)
        co_return std::unexpected(std::move(saved).error());
    }
    // Abandoned, it may still have been acted on: the next run's start then says complete.
    std::optional<Result<>> completed = co_await unless_paused(
        control_, client::post_upload_complete(client_.api, t.attachment.id));
    if (!completed) co_return Ending::Paused;
    if (!*completed) co_return std::unexpected(std::move(*completed).error());
    co_return Ending::Complete;
  }

  awaitable<Result<Ending>> download() {
    records::Transfer& t = record_.transfer;
    const std::uint64_t size = t.attachment.size;
    if (!record_.destination) co_return fail("Choose a save location");
    const std::filesystem::path destination = *record_.destination;
    const std::filesystem::path partial = part_path();

    struct Prepared {
      PartFile file;
      std::uint64_t offset = 0;
      bool published = false;
    };
    auto prepare = [destination, partial, size, sha256 = t.attachment.sha256,
                    id = t.attachment.id]() -> Result<Prepared> {
      // A run killed while publishing left its copy beside the destination.
      remove_publish_copy(destination, id);
      Prepared p;
      if (Result<> free = check_save_destination(destination); !free) {
        p.published = published_earlier(destination, partial, size, sha256);
        if (!p.published) return std::unexpected(std::move(free).error());
        return p;
      }
      p.file = PartFile(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (p.file.fd() < 0) return fail("Could not open the partial download");
      struct stat st {};
      if (::fstat(p.file.fd(), &st) != 0) return std::unexpected(system_error(errno));
      const auto length = static_cast<std::uint64_t>(st.st_size);
      // A chunk that was being written when the transfer stopped is fetched again whole; a file
      // longer than the attachment cannot be this attachment's.
      if (length == size)
        p.offset = size;
      else if (length < size)
        p.offset = length - length % kChunkSize;
      else
        p.offset = 0;
      // Only a file longer than the offset is cut. A cut to no length, even of an empty file,
      // makes ext4 start writing the whole file to disk when it is closed (its guard for files
      // rewritten in place): the partial file would be written out once more while its copy is
      // flushed, for nothing, since it is deleted once the copy is in place.
      if (length != p.offset && ::ftruncate(p.file.fd(), static_cast<off_t>(p.offset)) != 0)
        return std::unexpected(system_error(errno));
      return p;
    };
    PELNIX_CO_TRY_ASSIGN(prepared, co_await blocking(std::move(prepare)));
    if (prepared.published) {
      t.received = size;
      co_return Ending::Complete;
    }
    PartFile file = std::move(prepared.file);
    t.received = prepared.offset;
    if (Result<> saved = co_await save(); !saved)
      co_return std::unexpected(std::move(saved).error());

    int stalls = 0;
    while (t.received < size) {
      if (control_.paused.load()) co_return Ending::Paused;
      const std::uint64_t offset = t.received;
      const std::uint64_t n = std::min(size - offset, kChunkSize);
      std::optional<Result<http::Bytes>> fetched =
          co_await unless_paused(control_, files_request(client_, t.attachment.id, offset, n));
      if (!fetched) co_return Ending::Paused;
      if (!*fetched) {
        if (!client::is_timed_out(fetched->error()) || ++stalls > kStallRetries)
          co_return std::unexpected(std::move(*fetched).error());
        if (!co_await wait_unless_paused(control_, kStallPause)) co_return Ending::Paused;
        continue;
      }
      stalls = 0;
      const http::Bytes& chunk = **fetched;
      const int fd = file.fd();
      bool written = false;
      auto write_chunk = [fd, offset, &chunk, &written]() -> Result<> {
        written = pwrite_all(fd, offset, chunk.data(), chunk.size());
        if (!written && errno == ENOSPC) return std::unexpected(system_error(ENOSPC));
        if (!written) return fail("Could not write the partial download");
        return {};
      };
      t.received = offset + n;
      if (Result<> saved = co_await save_chunk_progress(client_, record_, std::move(write_chunk));
          !saved) {
        if (!written) t.received = offset;
        co_return std::unexpected(std::move(saved).error());
      }
    }
    file.close();
    if (control_.paused.load()) co_return Ending::Paused;

    // The data is read once more, by the copy that hashes it.
    auto publish = [destination, partial, expected = t.attachment.sha256, id = t.attachment.id] {
      return publish_download(destination, partial, expected, id);
    };
    PELNIX_CO_TRY_ASSIGN(published, co_await blocking(std::move(publish)));
    if (published) co_return Ending::Complete;
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT)
      co_return std::unexpected(system_error(errno));
    t.received = 0;
    co_return fail("File verification failed. Retry the download.");
  }

  std::filesystem::path part_path() const {
    return transfer_part_path(client_,
                              {record_.transfer.attachment.id, record_.transfer.direction});
  }

 private:
  // The saves while data moves; the ending's save flushes.
  awaitable<Result<>> save() { co_return co_await save_chunk_progress(client_, record_); }

  runtime::Runtime& rt_;
  StoredTransfer& record_;
  client::AccountClient& client_;
  TransferControl& control_;
};

}  // namespace

awaitable<void> run_transfer(runtime::Runtime& rt, StoredTransfer record,
                             TransferStateRef transfers, std::shared_ptr<TransferControl> control) {
  client::AccountClient& client = transfers->service;
  Worker worker(rt, record, client, *control);
  const bool upload = record.transfer.direction == Direction::Upload;
  Result<Ending> outcome;
  if (upload)
    outcome = co_await worker.upload();
  else
    outcome = co_await worker.download();

  records::Transfer& t = record.transfer;
  if (!outcome) {
    t.status = TransferStatus::Failed;
    // A full disk, met by the data or by a save of the row, is the reason the user can act on.
    const Error& failure = outcome.error();
    t.error = failure.find<DiskFull>() ? system_error(ENOSPC).message() : failure.message();
  } else {
    t.status = *outcome == Ending::Complete ? TransferStatus::Complete : TransferStatus::Paused;
  }

  auto running = co_await transfers->running.lock();
  // A final save that fails would leave a finished transfer reading "running", and after the
  // next opening "paused", with nothing left to resume from; one more try costs little.
  Result<> saved = co_await save_transfer_progress(client, record);
  if (!saved) saved = co_await save_transfer_progress(client, record);
  if (saved && t.status == TransferStatus::Complete) ::unlink(worker.part_path().c_str());
  TransferKey key{t.attachment.id, t.direction};
  if (!saved) remember_unsaved_ending(*transfers, key, std::move(record));
  if (auto it = running->find(key); it != running->end() && it->second.control == control)
    running->erase(it);
}

}  // namespace pelnix::transfer
