#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelnix::runtime {

// Thrown when a lock is taken after a holder failed while holding it; the message is the lock's
// role name. Nothing catches it: the state behind the lock can no longer be trusted.
class PoisonedLock : public std::logic_error {
 public:
  explicit PoisonedLock(const char* role) : std::logic_error(role) {}
};

// A value behind a plain mutex, for short sections that never wait. If a holder leaves by an
// exception, the lock is poisoned and every later lock() is a fatal error naming the role.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(const char* role, Args&&... args)
      : role_(role), value_(std::forward<Args>(args)...) {}

  class Ref {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }

   private:
    friend class Guarded;
    explicit Ref(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) throw PoisonedLock(owner_->role_);
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Ref lock() { return Ref(this); }

  // Runs `f` with the value under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    Ref r = lock();
    return std::forward<F>(f)(*r);
  }

  const char* role() const { return role_; }

 private:
  const char* role_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace pelnix::runtime
