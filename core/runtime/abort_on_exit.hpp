#pragma once

#include <initializer_list>
#include <vector>

#include "core/runtime/task.hpp"

namespace pelnix::runtime {

// Aborts the tasks it holds when it goes, so that the helper tasks of a coroutine end with it
// even when the coroutine itself is aborted.
class AbortOnExit {
 public:
  AbortOnExit(std::initializer_list<TaskHandle> tasks) : tasks_(tasks) {}
  explicit AbortOnExit(std::vector<TaskHandle> tasks) : tasks_(std::move(tasks)) {}
  ~AbortOnExit() {
    for (const auto& t : tasks_) t.abort();
  }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  std::vector<TaskHandle> tasks_;
};

}  // namespace pelnix::runtime
