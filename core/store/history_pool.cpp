#include "core/store/history_pool.hpp"

#include <pthread.h>

#include "core/store/history_rescue.hpp"
#include "core/store/history_schema.hpp"
#include "core/util/private_files.hpp"

namespace pelnix::store {

namespace asio = runtime::asio;
using runtime::Executor;

using Clock = std::chrono::steady_clock;

HistoryPool::HistoryPool(Settings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<HistoryPool>> HistoryPool::open(Settings settings) {
  std::shared_ptr<HistoryPool> pool(new HistoryPool(std::move(settings)));
  PELNIX_TRY(pool->ensure_connection());
  pool->thread_ = std::thread([p = pool.get()] {
    pthread_setname_np(pthread_self(),
                       p->settings_.read_only ? "pelnix-hist-read" : "pelnix-history");
    p->serve();
  });
  if (!pool->settings_.read_only) {
    // Opened once the write connection has made the file and its log, so that it has them to read.
    Settings read = pool->settings_;
    read.read_only = true;
    pool->reader_ = PELNIX_TRY(open(std::move(read)));
  }
  return pool;
}

HistoryPool::~HistoryPool() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

Result<> HistoryPool::ensure_connection() {
  auto now = Clock::now();
  if (db_) {
    bool idle_too_long = now - last_used_ >= settings_.idle_close;
    bool too_old = now - opened_at_ >= settings_.max_life;
    if (idle_too_long || too_old) {
      db_.reset();
    } else if (now - last_used_ >= std::chrono::seconds(1)) {
      // A connection that sat idle is proved before it is handed out.
      if (!db_->exec("SELECT 1")) db_.reset();
    }
  }
  if (!db_) {
    Database db = PELNIX_TRY(settings_.read_only ? Database::open_read_only(settings_.file)
                                                 : Database::open(settings_.file));
    db.set_busy_timeout_ms(settings_.busy_timeout_ms);
    PELNIX_TRY(settings_.read_only ? configure_history_reads(db)
                                   : configure_history_connection(db));
    db_.emplace(std::move(db));
    opened_at_ = now;
  }
  last_used_ = now;
  return {};
}

Error HistoryPool::wait_timed_out() {
  return Error("timed out waiting for the history connection");
}

runtime::awaitable<bool> HistoryPool::submit_job(Body body) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler, Body body) {
        runtime::Executor ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto ticket = std::make_shared<std::atomic<bool>>(false);
        auto limit = std::make_shared<asio::steady_timer>(ex, settings_.wait_limit);
        limit->async_wait([h, ticket](auto ec) {
          if (!ec && !ticket->exchange(true)) std::move (*h)(true);
        });
        enqueue(Job{std::move(body),
                    [ex, h, limit] {
                      asio::post(ex, [h, limit] {
                        limit->cancel();
                        std::move (*h)(false);
                      });
                    },
                    std::move(ticket)});
      },
      asio::use_awaitable, std::move(body));
}

namespace {

// A job answered without running: with the closed history's failure, unless its caller gave up.
template <class Job>
void refuse(Job& job) {
  if (job.ticket->exchange(true)) return;
  Error closed("The local chat history is closed");
  job.body(nullptr, &closed);
  job.done();
}

}  // namespace

void HistoryPool::enqueue(Job job) {
  {
    std::unique_lock g(mutex_);
    if (closed_) {
      g.unlock();
      refuse(job);
      return;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void HistoryPool::close() {
  std::deque<Job> queued;
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    queued.swap(queue_);
  }
  for (Job& job : queued) refuse(job);
  // The read path with it; its thread ends with the serving thread's (serve).
  if (reader_) reader_->close();
}

void HistoryPool::shutdown() {
  close();
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HistoryPool::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock g(mutex_);
      // Wake at the idle limit too, so an unused connection is closed rather than held open.
      while (queue_.empty() && !stopping_) {
        if (db_) {
          if (wake_.wait_for(g, settings_.idle_close) == std::cv_status::timeout &&
              queue_.empty() && Clock::now() - last_used_ >= settings_.idle_close)
            db_.reset();
        } else {
          wake_.wait(g);
        }
      }
      if (queue_.empty()) break;  // stopping, with nothing left to serve
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.ticket->exchange(true)) continue;  // its caller stopped waiting
    if (auto ok = ensure_connection(); !ok) {
      Error e = std::move(ok).error();
      job.body(nullptr, &e);
    } else {
      const std::int64_t before = db_->total_changes();
      (void)take_damage_seen();
      job.body(&*db_, nullptr);
      // Met by any job, a damaged page has the next opening set the history aside.
      if (take_damage_seen()) (void)make_private_file(damage_marker(settings_.file));
      // A statement a reader left unfinished would hold its snapshot, and every later read
      // would see the history as it stood then.
      if (settings_.read_only && db_) db_->finish_statements();
      // Counted before the caller resumes, so that it sees its own writes counted.
      if (db_)
        changes_.fetch_add(static_cast<std::uint64_t>(db_->total_changes() - before),
                           std::memory_order_release);
      last_used_ = Clock::now();
    }
    job.done();
  }
  // The read path closes first, so that the write connection is the history's last: SQLite then
  // moves the log into the file and removes it, which a read-only connection cannot do.
  reader_.reset();
  db_.reset();
}

}  // namespace pelnix::store
