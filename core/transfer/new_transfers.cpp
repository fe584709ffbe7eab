/*
 * Uploads and downloads enter the transfer table here under the account's change lock, each saved
 * as a paused row before start_transfer is asked to run it. share_path wraps its source in a
 * staging callback for stage_new_upload, which passes the lock from admit_upload through the
 * staging job to register_upload. start_download does its own checks and either continues an
 * unfinished row or builds a new one. Both directions take the change lock first and the
 * registry's lock second, and a failed step returns its error to the caller.
 */
#include "core/transfer/new_transfers.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/history/directory_previews.hpp"
#include "core/records/attachment_check.hpp"
#include "core/runtime/runtime.hpp"
#include "core/staging/staging.hpp"
#include "core/transfer/publish_download.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "core/transfer/transfer_table.hpp"

namespace pelnix::transfer {

using records::Direction;
using records::StoredTransfer;
using records::TransferStatus;
using runtime::awaitable;

awaitable<Result<runtime::AsyncLock>> admit_upload(TransferState& transfers, Uuid conversation) {
  client::AccountClient& client = transfers.service;
  runtime::AsyncLock guard = co_await transfers.change_lock.lock();
  PELNIX_CO_TRY(check_session_open(client));
  PELNIX_CO_TRY_ASSIGN(directory, co_await history::load_directory(client));
  const auto& conversations = directory.conversations;
  if (std::none_of(conversations.begin(), conversations.end(),
                   [&](const records::Conversation& c) { return c.id == conversation; }))
    co_return fail("Select an available conversation before sharing");
  // Counted under the change lock, so two commands cannot both take the last place: with seven
  // unfinished transfers, the first saves the eighth before the second gets to count, and the
  // second is refused.
  PELNIX_CO_TRY_VOID(co_await check_pending_transfers(client));
  co_return std::move(guard);
}

awaitable<Result<records::Transfer>> register_upload(runtime::Runtime& rt,
                                                     TransferStateRef transfers,
                                                     runtime::AsyncLock guard, Uuid conversation,
                                                     records::Attachment attachment) {
  client::AccountClient& client = transfers->service;
  StoredTransfer record;
  record.transfer.attachment = std::move(attachment);
  record.transfer.conversation_id = conversation;
  record.transfer.direction = Direction::Upload;
  // The row must be valid even if no worker starts: with two workers already running,
  // start_transfer returns without touching it, and the upload stays paused.
  record.transfer.status = TransferStatus::Paused;
  record.transfer.sharer = client.account;
  const TransferKey key{record.transfer.attachment.id, Direction::Upload};
  Result<> saved = co_await save_transfer_progress(client, record);
  if (!saved) {
    // Nothing refers to the staged copy without its row.
    auto remove = [staged = transfer_part_path(client, key)] { ::unlink(staged.c_str()); };
    co_await runtime::run_blocking(rt.blocking_pool(), std::move(remove));
    guard.release();
    co_return std::unexpected(std::move(saved).error());
  }
  Result<records::Transfer> started;
  {
    auto running = co_await transfers->running.lock();
    // A failure here means that the row could not be saved as running. The paused row and the
    // staged file both stay, unlike after the failed save above, so the upload can still be
    // resumed.
    started = co_await start_transfer(rt, transfers, *running, std::move(record));
  }
  guard.release();  // after the registry, in the reverse order of taking them
  co_return started;
}

awaitable<Result<records::Transfer>> stage_new_upload(runtime::Runtime& rt,
                                                      TransferStateRef transfers, Uuid conversation,
                                                      StageUpload stage) {
  PELNIX_CO_TRY_ASSIGN(guard, co_await admit_upload(*transfers, conversation));
  // The id names the staged file and is also handed to the callback. register_upload builds the
  // path again from the returned attachment's id, so a callback must keep this id or the cleanup
  // there would look for another file.
  const Uuid id = Uuid::new_v4();
  auto job = [stage = std::move(stage),
              staged = transfer_part_path(transfers->service, {id, Direction::Upload}),
              id] { return stage(staged, id); };
  // Empty means that the job threw; otherwise it holds the job's own success or error, which is
  // passed on unchanged.
  std::optional<Result<records::Attachment>> staged;
  try {
    staged = co_await runtime::run_blocking(rt.blocking_pool(), std::move(job));
  } catch (...) {
    // The job ended abnormally; the message below says so.
  }
  if (!staged) co_return fail("Sharing was interrupted");
  if (!*staged) co_return std::unexpected(std::move(*staged).error());
  records::Attachment attachment = std::move(**staged);
  co_return co_await register_upload(rt, std::move(transfers), std::move(guard), conversation,
                                     std::move(attachment));
}

awaitable<Result<records::Transfer>> share_path(runtime::Runtime& rt, TransferStateRef transfers,
                                                Uuid conversation, std::filesystem::path path) {
  auto stage = [path = std::move(path)](const std::filesystem::path& staged, const Uuid& id) {
    return staging::stage_attachment(path, staged, id);
  };
  co_return co_await stage_new_upload(rt, std::move(transfers), conversation, std::move(stage));
}

// On success the message is sure to carry an attachment, which start_download relies on when it
// dereferences it.
awaitable<Result<records::Message>> find_valid_attachment(client::AccountClient& client, Uuid id) {
  PELNIX_CO_TRY_ASSIGN(message, co_await history::find_attachment_message(client, id));
  if (!message.attachment) co_return fail("Invalid attachment");
  PELNIX_CO_TRY(records::check_received_attachment(*message.attachment));
  co_return std::move(message);
}

awaitable<Result<records::Transfer>> start_download(runtime::Runtime& rt,
                                                    TransferStateRef transfers, Uuid id,
                                                    std::filesystem::path destination) {
  client::AccountClient& client = transfers->service;
  auto change = co_await transfers->change_lock.lock();
  PELNIX_CO_TRY(client::check_session_open(client));
  // The check gets its own copy of the path, since the original is still compared with the stored
  // one and then moved into the record.
  auto check = [destination] { return check_save_destination(destination); };
  PELNIX_CO_TRY_VOID(co_await runtime::run_blocking(rt.blocking_pool(), std::move(check)));
  PELNIX_CO_TRY_ASSIGN(message, co_await find_valid_attachment(client, id));

  // Held until start_transfer has entered the worker, so no other run of the same download can
  // register between the check below and the start. It also keeps a live worker from having its
  // row rewritten with another destination.
  auto running = co_await transfers->running.lock();
  const TransferKey key{id, Direction::Download};
  if (running->contains(key))
    co_return fail("Pause this transfer before choosing another filename");
  PELNIX_CO_TRY_ASSIGN(stored, co_await load_transfer(client, id, Direction::Download));

  StoredTransfer record;
  // A complete row does not count as unfinished, so downloading the same attachment again takes
  // the other branch and starts from a fresh record without the old progress.
  if (stored && (stored)->transfer.status != TransferStatus::Complete) {
    // Already counted among the unfinished transfers; it continues from its partial file.
    record = std::move(*stored);
    record.transfer.status = TransferStatus::Paused;
    record.transfer.error.reset();
    // The next run looks for a copy that a killed publication left only beside the new
    // destination; one beside the old destination goes now.
    if (record.destination && *record.destination != destination) {
      auto remove = [old = *record.destination, id] { remove_publish_copy(old, id); };
      co_await runtime::run_blocking(rt.blocking_pool(), std::move(remove));
    }
  } else {
    // Only a new row needs a free place. With eight unfinished transfers, one of them can still be
    // given another destination, while a download without an unfinished row is refused.
    PELNIX_CO_TRY_VOID(co_await check_pending_transfers(client));
    record.transfer.attachment = std::move(*message.attachment);
    record.transfer.conversation_id = message.conversation_id;
    record.transfer.direction = Direction::Download;
    record.transfer.status = TransferStatus::Paused;
  }
  record.transfer.sharer = message.sender;
  record.destination = std::move(destination);
  // Saved before the start, so the new destination is kept even when the running limit leaves the
  // download paused.
  PELNIX_CO_TRY_VOID(co_await save_transfer_progress(client, record));
  co_return co_await start_transfer(rt, transfers, *running, std::move(record));
}

}  // namespace pelnix::transfer
