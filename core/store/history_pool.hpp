#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/runtime/asio.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"

namespace pelnix::store {

namespace asio = runtime::asio;

// The connection pool of one account's history: at most one connection that writes, served by a
// thread of its own, so every write of the history (and every read that goes with one) runs one
// at a time off the run time's workers; beside it, a read-only connection on a thread of its own
// for the reads that stand alone (run_read).
// The connection is opened on demand, closed after it has been idle for a while and replaced
// once it is old; an idle connection is checked before it is used again.
class HistoryPool {
 public:
  struct Settings {
    std::filesystem::path file;
    std::chrono::milliseconds wait_limit{30'000};
    std::chrono::milliseconds idle_close{10 * 60'000};
    std::chrono::milliseconds max_life{30 * 60'000};
    int busy_timeout_ms = 5'000;
    // A pool whose connection only reads (the read path beside the write connection).
    bool read_only = false;
  };

  // Opens the first connection at once; its failure is returned.
  static Result<std::shared_ptr<HistoryPool>> open(Settings settings);
  ~HistoryPool();
  HistoryPool(const HistoryPool&) = delete;
  HistoryPool& operator=(const HistoryPool&) = delete;

  // Runs `job(Database&)` on the connection's thread and resumes the caller on its own executor
  // with the job's Result. Fails without running the job when the connection could not be had
  // within the wait limit (the caller is answered at the limit, not when the connection frees
  // up) or could not be (re)opened.
  template <class F>
  auto run(F job) -> runtime::awaitable<std::invoke_result_t<F&, Database&>> {
    using R = std::invoke_result_t<F&, Database&>;
    std::optional<R> out;
    const bool timed_out =
        co_await submit_job([&out, job = std::move(job)](Database* db, Error* failure) mutable {
          if (db == nullptr)
            out.emplace(std::unexpected(std::move(*failure)));
          else
            out.emplace(job(*db));
        });
    if (timed_out) co_return R(std::unexpected(wait_timed_out()));
    co_return std::move(*out);
  }

  // The same for a job that only reads, on a read-only connection of its own beside the one that
  // writes: in WAL mode it reads the last commit while a write waits for the file's lock (another
  // process holding the history, a long sync page) instead of queueing behind it. It sees every
  // write whose job has ended. A job that writes fails there with SQLite's read-only error.
  template <class F>
  auto run_read(F job) -> runtime::awaitable<std::invoke_result_t<F&, Database&>> {
    return reader_ ? reader_->run(std::move(job)) : run(std::move(job));
  }

  // How many rows the jobs run so far have inserted, changed or deleted, across connections:
  // a reader that sees the same number twice has the same history before it. Read inside a job,
  // it counts exactly the jobs before that one.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The end of the history's use, as the application's end needs it. `close`: no job runs from
  // now on; those queued and those submitted later are answered at once with "The local chat
  // history is closed" without running (their callers resume on their own executors as for any
  // failure), and the job running now finishes. `shutdown`: closes, waits for that job and joins
  // the thread (and the read path's). Either may be called more than once, from any thread but
  // the pool's own, one call at a time.
  void close();
  void shutdown();

  // The same, blocking the calling thread; for set-up code, tools and tests off the run time.
  template <class F>
  auto run_blocking(F job) -> std::invoke_result_t<F&, Database&> {
    using R = std::invoke_result_t<F&, Database&>;
    std::optional<R> out;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto ticket = std::make_shared<std::atomic<bool>>(false);
    enqueue(Job{[&](Database* db, Error* failure) {
                  if (db == nullptr)
                    out.emplace(std::unexpected(std::move(*failure)));
                  else
                    out.emplace(job(*db));
                },
                [&] {
                  std::lock_guard g(m);
                  done = true;
                  cv.notify_one();
                },
                ticket});
    std::unique_lock g(m);
    if (!cv.wait_for(g, settings_.wait_limit, [&] { return done; })) {
      if (!ticket->exchange(true)) return std::unexpected(wait_timed_out());
      cv.wait(g, [&] { return done; });  // the connection thread took it just now
    }
    return std::move(*out);
  }

 private:
  using Body = std::move_only_function<void(Database*, Error*)>;
  // Taken once, by whoever settles the job first: the connection thread when it starts the job,
  // or the caller when its wait limit passes. A job whose caller gave up is dropped unrun.
  using Ticket = std::shared_ptr<std::atomic<bool>>;
  struct Job {
    Body body;
    std::move_only_function<void()> done;  // posts the caller's continuation
    Ticket ticket;
  };

  explicit HistoryPool(Settings settings);
  static Error wait_timed_out();
  // A plain function (not a coroutine) around async_initiate; see runtime/asio.hpp. Completes
  // with true when the wait limit passed before the job started.
  runtime::awaitable<bool> submit_job(Body body);
  void enqueue(Job job);
  void serve();
  Result<> ensure_connection();

  Settings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool closed_ = false;         // see close()
  std::optional<Database> db_;  // touched only by the serving thread (and open())
  std::chrono::steady_clock::time_point opened_at_{}, last_used_{};
  std::thread thread_;
  std::atomic<std::uint64_t> changes_{0};
  // The read path (run_read), opened with the pool; none on a read-only pool itself.
  std::shared_ptr<HistoryPool> reader_;
};

}  // namespace pelnix::store
