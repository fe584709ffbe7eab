/*
 * Hashes a growing file in order, off the caller's thread: advance raises the target and posts a
 * job, catch_up reads towards it, and finish reads the rest and yields the digest. The mutex
 * guards the flags and the target, while reading_ gives one thread at a time the file position,
 * hashes and buffer.
 */
#include "core/transfer/part_hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/util/hex.hpp"

namespace pelnix::client {

namespace {

// As the publication's copy reads: memory for one stretch, whatever the file's size.
constexpr std::size_t kReadBlock = 128 * 1024;

}  // namespace

std::shared_ptr<PartHasher> PartHasher::open(const std::filesystem::path& partial, Post post) {
  Fd file(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return nullptr;
  return std::make_shared<PartHasher>(std::move(file), std::move(post));
}

PartHasher::PartHasher(Fd file, Post post) : file_(std::move(file)), post_(std::move(post)) {}

void PartHasher::advance(std::uint64_t length) {
  {
    std::lock_guard g(mutex_);
    target_ = length;
    if (posted_ || reading_ || stopped_) return;  // a running job sees the new target itself
    posted_ = true;
  }
  // Posted after the mutex is released, since catch_up takes it; the captured pointer keeps the
  // hasher alive until the job has run.
  post_([self = shared_from_this()] { self->catch_up(); });
}

void PartHasher::catch_up() {
  std::unique_lock g(mutex_);
  posted_ = false;
  if (reading_ || stopped_) return;
  reading_ = true;
  // failure_ tests true while no read has failed. The target is taken afresh each round, so an
  // advance during a read needs no new job.
  while (!stopped_ && failure_ && done_ < target_) {
    const std::uint64_t target = target_;
    g.unlock();
    Result<> read = read_to(target);
    g.lock();
    if (!read) failure_ = std::move(read);
  }
  reading_ = false;
  idle_.notify_all();
}

Result<> PartHasher::read_to(std::uint64_t target) {
  if (buffer_.empty()) buffer_.resize(kReadBlock);
  while (done_ < target) {
    // A stretch of 300 KiB from offset 0 is asked for as 128, 128 and 44 KiB; a short read just
    // moves done_ less.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, target - done_));
    const ssize_t got = ::pread(file_.get(), buffer_.data(), want, static_cast<off_t>(done_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_error(errno));
    if (got == 0) return fail("The partial download ended early");
    std::span<const std::uint8_t> block(buffer_.data(), static_cast<std::size_t>(got));
    hash_.update(block);
    sum_.update(block);
    done_ += static_cast<std::uint64_t>(got);
    if (stopped_) break;  // at worst one block more
  }
  return {};
}

Result<CheckedPart> PartHasher::finish() {
  std::unique_lock g(mutex_);
  // Only a job that is reading is waited for; one still queued finds the work done.
  idle_.wait(g, [this] { return !reading_; });
  // Claims the reader's role, so a job still queued returns at once. Call this once, after the
  // last advance, because it closes the hash.
  reading_ = true;
  const std::uint64_t target = target_;
  g.unlock();
  Result<> read = failure_ ? read_to(target) : failure_;
  g.lock();
  reading_ = false;
  stopped_ = true;
  if (!read) return std::unexpected(std::move(read).error());
  Sha256Digest digest = hash_.finish();
  return CheckedPart{to_hex(digest), sum_.value(), sum_.length()};
}

void PartHasher::stop() {
  std::lock_guard g(mutex_);
  stopped_ = true;
}

}  // namespace pelnix::client
