#pragma once

// Image work on user-supplied bytes (decoding, scaling, encoding) runs on the run time's blocking
// pool, and at most two such jobs of the whole process run at once: a large image costs up to
// 128 MiB while it is decoded, so letting every request decode at the same time would let a page
// full of previews, pastes and uploads exhaust memory.

#include <type_traits>
#include <utility>

#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

// The process-wide gate of image jobs: two permits, handed out in the order they were asked for.
runtime::AsyncSemaphore& image_gate();

// The text of a job that ended without a result.
inline constexpr std::string_view kImageJobLost = "The image could not be processed.";

namespace detail {

// The job as the blocking pool runs it: it owns the permit and gives it back as soon as the work
// is over, so a caller that went away meanwhile cannot free it early, nor keep it longer.
template <class Job>
struct PermittedJob {
  runtime::SemaphorePermit permit;
  Job job;

  auto operator()() {
    struct GiveBack {
      runtime::SemaphorePermit& permit;
      ~GiveBack() { permit.release(); }
    } give_back{permit};
    return job();
  }
};

}  // namespace detail

// Waits for a permit of image_gate, then runs `job` (which returns a Result) on `pool` holding
// it; the job gives it back when it ends. A job that throws fails with kImageJobLost.
template <class Job>
auto run_image_job(runtime::asio::thread_pool& pool, Job job)
    -> runtime::awaitable<std::invoke_result_t<Job&>> {
  using Outcome = std::invoke_result_t<Job&>;
  // Taken first, on a line of its own: g++ 12 mishandles a co_await inside a braced initializer.
  runtime::SemaphorePermit permit = co_await image_gate().acquire();
  detail::PermittedJob<Job> permitted{std::move(permit), std::move(job)};
  try {
    co_return co_await runtime::run_blocking(pool, std::move(permitted));
  } catch (...) {
    // Out of memory or a fault in a decoder: the command fails, the process goes on.
  }
  Outcome failed = fail(std::string(kImageJobLost));
  co_return failed;
}

}  // namespace pelnix::images
