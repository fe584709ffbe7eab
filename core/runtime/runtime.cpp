#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include "core/runtime/stack_wipe.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::runtime {

namespace {

// The context this thread serves as a worker, and whether a wipe of its stack is on the way.
thread_local asio::io_context* worker_context = nullptr;
thread_local bool wipe_pending = false;

}  // namespace

void wipe_stack_soon() {
  if (worker_context == nullptr) {
    wipe_stack_below();
    return;
  }
  if (wipe_pending) return;
  wipe_pending = true;
  // A handler of the context's own runs straight from its loop: the shallowest frame there is.
  asio::post(*worker_context, [] {
    wipe_pending = false;
    wipe_stack_below();
  });
}

// A worker's context, whose pending work can be dropped before it is destroyed.
class EndingContext : public asio::io_context {
 public:
  // One thread runs it: work it posts to itself stays on that thread, unlocked by the others.
  EndingContext() : asio::io_context(1) {}
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
};

struct Runtime::Worker {
  EndingContext context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(context)};
  std::thread thread;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_)
    w->thread = std::thread([&context = w->context] {
      // Named, so that a profile or /proc tells the run time's threads from the others.
      pthread_setname_np(pthread_self(), "pelnix-worker");
      worker_context = &context;
      context.run();
      worker_context = nullptr;
    });
}

// The work left pending is dropped on every context before any context is destroyed: a handler
// of one worker, or one waiting on the blocking pool, may hold a timer or a strand of another
// worker's, whose services must not be gone yet. Dropping a coroutine's handler posts the
// unwinding of its frame to the coroutine's executor, and unwinding a frame may drop further
// handlers, which post again: a round drops at once what is posted to a context later in the
// round, and the following rounds what went to one already passed. A round with nothing left
// costs a few locks.
void Runtime::drop_pending() {
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    blocking_.shutdown();
    for (auto& w : workers_) w->context.shutdown();
  }
}

Runtime::~Runtime() {
  stop();
  drop_pending();
  for (auto& w : workers_) w->context.destroy();
}

Executor Runtime::executor() {
  unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
  return workers_[n % workers_.size()]->context.get_executor();
}

bool Runtime::on_worker() const {
  for (const auto& w : workers_)
    if (w->context.get_executor().running_in_this_thread()) return true;
  return false;
}

void Runtime::stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->context.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace pelnix::runtime
