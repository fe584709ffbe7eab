/*
 * Keeps weak references to pools and ends the live ones: alive() sets closed_ and locks the
 * references under one mutex, so a later add() shuts its pool down instead.
 */
#include "core/store/history_pools.hpp"

namespace pelnix::store {

void HistoryPools::add(const std::shared_ptr<HistoryPool>& pool) {
  {
    std::lock_guard g(mutex_);
    if (!closed_) {
      std::erase_if(pools_, [](const std::weak_ptr<HistoryPool>& kept) { return kept.expired(); });
      pools_.push_back(pool);
      return;
    }
  }
  // The lock's scope has ended, so the mutex is not held during shutdown.
  pool->shutdown();
}

std::vector<std::shared_ptr<HistoryPool>> HistoryPools::alive() {
  std::vector<std::shared_ptr<HistoryPool>> out;
  std::lock_guard g(mutex_);
  closed_ = true;
  for (const auto& kept : pools_)
    if (auto pool = kept.lock()) out.push_back(std::move(pool));
  return out;
}

void HistoryPools::close_all() {
  for (const auto& pool : alive()) pool->close();
}

void HistoryPools::shutdown_all() {
  for (const auto& pool : alive()) pool->shutdown();
}

}  // namespace pelnix::store
