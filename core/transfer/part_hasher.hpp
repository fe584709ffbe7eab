#pragma once

// The SHA-256 of a download's partial file, taken while the download goes on: each stretch is
// read back once the worker has written it, in order, on the blocking pool, so that the
// publication copies the file once without hashing it again and the hashing overlaps the
// chunk requests. A quick checksum over the same bytes lets the copy tell that it holds exactly
// what was hashed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/transfer/publish_download.hpp"
#include "core/util/checksum.hpp"
#include "core/util/error.hpp"
#include "core/util/fd.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::client {

class PartHasher : public std::enable_shared_from_this<PartHasher> {
 public:
  // Hands a job to the blocking pool.
  using Post = std::function<void(std::function<void()>)>;

  // A reader of its own for `partial`; none when the file cannot be opened, and the
  // publication then hashes while it copies.
  static std::shared_ptr<PartHasher> open(const std::filesystem::path& partial, Post post);

  // The partial file holds `length` bytes from its start; those not read yet will be.
  void advance(std::uint64_t length);
  // Blocking, for the blocking pool: reads whatever is left up to the last `advance` and returns
  // what was read, or the failure of a read (also a file that ends early).
  Result<CheckedPart> finish();
  // Nothing more is read; a stretch under way ends at its next block.
  void stop();

  PartHasher(Fd file, Post post);

 private:
  void catch_up();  // the pool's job
  // Reads [done_, target) without the lock; only one thread at a time, the one that set reading_.
  Result<> read_to(std::uint64_t target);

  Fd file_;
  Post post_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t target_ = 0;
  std::uint64_t done_ = 0;
  bool posted_ = false;
  bool reading_ = false;
  std::atomic<bool> stopped_{false};  // also read while a stretch is read without the lock
  Result<> failure_;
  Sha256 hash_;
  Checksum sum_;
  std::vector<std::uint8_t> buffer_;
};

// Stops a hasher when the download leaves its chunk loop by any way.
struct StopHashing {
  std::shared_ptr<PartHasher> hasher;
  ~StopHashing() {
    if (hasher) hasher->stop();
  }
};

}  // namespace pelnix::client
