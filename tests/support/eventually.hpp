#pragma once

#include <chrono>
#include <thread>

namespace pelnix::testing {

// Polls `done` until it holds or `limit` of real time has passed; its last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace pelnix::testing
