#include "desktop/commands/transfer_bodies.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/client/service_api.hpp"
#include "core/transfer/publish_download.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "core/transfer/transfer_table.hpp"

namespace pelnix::client {

namespace {

Result<records::StoredTransfer> available(Result<std::optional<records::StoredTransfer>> loaded) {
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return fail("This transfer is unavailable");
  return std::move(**loaded);
}

}  // namespace

std::optional<std::string> kept_transfers_reply(session::ChatClient& client) {
  transfer::ListedTransfers& kept = client.transfers.listed;
  std::lock_guard g(kept.mutex);
  if (kept.changes != client.pool->changes()) return std::nullopt;
  return kept.text;
}

runtime::awaitable<Result<std::string>> list_transfers_reply(session::ChatClient& client) {
  if (std::optional<std::string> kept = kept_transfers_reply(client)) co_return std::move(*kept);
  transfer::ListedTransfers& kept = client.transfers.listed;
  co_await transfer::save_unsaved_endings(client.transfers);
  std::uint64_t read_at = 0;
  PELNIX_CO_TRY_ASSIGN(listed, co_await transfer::list_transfers(client, &read_at));
  // A list that shows endings not yet saved is read again next time, when they may be.
  const bool unsaved = transfer::show_unsaved_endings(client.transfers, listed);
  std::string out = "[";
  for (const records::Transfer& t : listed) {
    if (out.size() > 1) out += ',';
    out += records::transfer_to_json(t);
  }
  out += ']';
  std::lock_guard g(kept.mutex);
  kept.changes = unsaved ? std::nullopt : std::optional<std::uint64_t>(read_at);
  kept.text = out;
  co_return out;
}

runtime::awaitable<Result<std::string>> pause_transfer(session::ChatClient& client,
                                                       transfer::TransferKey key) {
  auto running = co_await client.transfers.running.lock();
  if (auto it = running->find(key); it != running->end()) it->second.control->pause();
  co_return std::string("null");
}

runtime::awaitable<Result<std::string>> resume_transfer(runtime::Runtime& rt,
                                                        session::ChatClientRef client,
                                                        transfer::TransferKey key) {
  // Held until the new worker is registered, so two resumes cannot both pass the limit.
  auto running = co_await client->transfers.running.lock();
  // A worker asked to pause is still on its way out, and ends by saving its row as paused. The
  // new run starts once it has ended, so that its last save never lands over the new run's.
  for (;;) {
    auto it = running->find(key);
    if (it == running->end() || !it->second.control->paused.load() || !it->second.task.valid())
      break;
    const runtime::TaskHandle ending = it->second.task;
    { auto released = std::move(running); }
    co_await ending.wait();
    running = co_await client->transfers.running.lock();
  }
  PELNIX_CO_TRY(check_session_open(*client));
  PELNIX_CO_TRY_ASSIGN(stored,
                       available(co_await transfer::load_transfer(*client, key.first, key.second)));
  if (running->contains(key) || stored.transfer.status == records::TransferStatus::Complete)
    co_return records::encode_transfer_reply(stored.transfer);
  if (running->size() >= transfer::kMaxRunningTransfers)
    co_return fail("Pause a running transfer or wait for it to finish");
  PELNIX_CO_TRY_ASSIGN(
      started, co_await transfer::start_transfer(rt, session::shared_transfers(client), *running,
                                                 std::move(stored)));
  co_return records::encode_transfer_reply(started);
}

runtime::awaitable<Result<std::string>> discard_transfer(session::ChatClient& client,
                                                         transfer::TransferKey key) {
  auto change = co_await client.transfers.change_lock.lock();
  auto running = co_await client.transfers.running.lock();
  PELNIX_CO_TRY(check_session_open(client));
  if (running->contains(key)) co_return fail("Pause the transfer before discarding it");
  PELNIX_CO_TRY_ASSIGN(stored,
                       available(co_await transfer::load_transfer(client, key.first, key.second)));
  if (stored.transfer.status == records::TransferStatus::Complete)
    co_return fail("This transfer is already complete");
  // An upload whose start was dropped or refused never reached the service: delete_upload takes
  // that for removed, since refusing would keep the row counting towards the limit for good.
  if (key.second == records::Direction::Upload)
    PELNIX_CO_TRY_VOID(co_await delete_upload(client.api, key.first));
  // A download's save destination is never touched; only its partial data goes, and the copy
  // a run killed while publishing left beside the destination.
  const std::filesystem::path partial = transfer::transfer_part_path(client, key);
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT)
    co_return std::unexpected(
        Error(std::strerror(errno)).context("Could not remove the partial transfer"));
  if (stored.destination) transfer::remove_publish_copy(*stored.destination, key.first);
  PELNIX_CO_TRY_VOID(co_await transfer::delete_transfer_row(client, key));
  transfer::forget_unsaved_ending(client.transfers, key);
  co_return std::string("null");
}

runtime::awaitable<Result<std::optional<std::filesystem::path>>> saved_download(
    session::ChatClient& client, Uuid id) {
  PELNIX_CO_TRY_ASSIGN(stored, available(co_await transfer::load_transfer(
                                   client, id, records::Direction::Download)));
  if (stored.transfer.status != records::TransferStatus::Complete) co_return std::nullopt;
  co_return stored.destination;
}

}  // namespace pelnix::client
