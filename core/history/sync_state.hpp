#pragma once

// What the sync pass keeps for one signed-in account while its session lasts: the lock that makes
// passes one at a time, what the last pass answered, and the service clock's estimate. The
// account's session holds one beside its service client; only the sync pass (sync_pass.hpp)
// writes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records/directory.hpp"
#include "core/runtime/async_mutex.hpp"

namespace pelnix::history {

// What every pass answers until the history changes: the directory with its previews, the
// recalled list and the newest AI reply, with the reply's text of the first two and the
// revision that names that text (a new revision for every new text, unique in the process, so
// a revision held from another session never matches).
struct SyncHead {
  records::Directory directory;
  std::vector<std::int64_t> recalled;
  std::int64_t latest_ai_seq = 0;
  std::uint64_t revision = 0;
  std::string text;  // records::encode_sync_head of the first two
};

// What the last sync pass answered and the history it read it from.
struct SyncMemo {
  std::uint64_t changes = 0;  // the history's change count the head was read at
  std::shared_ptr<const SyncHead> head;
  // The last directory decoded from a page, and the text it was decoded from.
  std::string page_directory_text;
  records::Directory page_directory;
  // The history's directory row holds `page_directory_text`: a page committed with it, and only
  // the sync pass writes that row. A page that carries the same text leaves the row alone.
  bool page_directory_stored = false;
  // The body of the last page, once read: the next page is read into its memory. Every page
  // carries the whole directory, so at thousands of conversations a fresh buffer for each
  // would cost a page fault every 4 KiB of it, each poll.
  std::vector<std::uint8_t> spare_body;
  // Where `spare_body` holds `page_directory_text` (npos: it does not): a next page whose bytes up
  // to the end of it there are the same holds the same directory there, and is not compared again.
  std::size_t spare_directory_at = std::string::npos;
};

struct SyncState {
  runtime::AsyncMutex lock;                   // held for a whole sync pass
  SyncMemo memo;                              // used under `lock` only
  std::atomic<std::int64_t> clock_offset{0};  // estimated service clock minus ours, in ms
};

}  // namespace pelnix::history
