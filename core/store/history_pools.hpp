#pragma once

// The histories an application has opened, so that its end can stop every one of them: the
// signed-in account's, and any that a sign-out, a sign-in under way or a task still holds. Each is
// kept weakly; the pools stay owned by their sessions.

#include <memory>
#include <mutex>
#include <vector>

#include "core/store/history_pool.hpp"

namespace pelnix::store {

class HistoryPools {
 public:
  // Keeps `pool` for the end. Once `close_all` has been called the pool is shut down at once
  // instead (HistoryPool::shutdown), so no history opened during the end is written.
  void add(const std::shared_ptr<HistoryPool>& pool);
  // HistoryPool::close of every pool kept: no job runs in any of them from now on.
  void close_all();
  // HistoryPool::shutdown of every pool kept: closed, and every pool's thread has ended. Called
  // from one thread at a time, never from a pool's own.
  void shutdown_all();

 private:
  std::vector<std::shared_ptr<HistoryPool>> alive();

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<HistoryPool>> pools_;
};

}  // namespace pelnix::store
