#include "core/transfer/transfer_registry.hpp"

#include "core/client/api_error.hpp"
#include "core/client/service_api.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/transfer/transfer_worker.hpp"

namespace pelnix::transfer {

runtime::awaitable<Result<records::Transfer>> start_transfer(runtime::Runtime& rt,
                                                             TransferStateRef transfers,
                                                             TransferMap& running,
                                                             records::StoredTransfer record) {
  client::AccountClient& client = transfers->service;
  if (client.ended.load() || running.size() >= kMaxRunningTransfers) co_return record.transfer;
  record.transfer.status = records::TransferStatus::Running;
  record.transfer.error.reset();
  PELNIX_CO_TRY_VOID(co_await save_transfer_progress(client, record));
  records::Transfer view = record.transfer;
  TransferKey key{record.transfer.attachment.id, record.transfer.direction};
  forget_unsaved_ending(*transfers, key);
  auto control = std::make_shared<TransferControl>();
  // The caller holds the registry until the entry is in, and the worker takes it to leave, so
  // the entry always exists before the worker can remove it.
  runtime::TaskHandle task =
      runtime::spawn(rt.executor(), run_transfer(rt, std::move(record), transfers, control));
  running.insert_or_assign(key, RunningTransfer{std::move(control), std::move(task)});
  co_return view;
}

runtime::awaitable<void> stop_transfers(TransferState& transfers) {
  transfers.service.ended.store(true);
  TransferMap taken;
  {
    auto running = co_await transfers.running.lock();
    taken.swap(*running);
  }
  // Each worker takes the registry's lock as its last step, so it is not held while waiting.
  for (auto& [key, worker] : taken) worker.control->pause();
  for (auto& [key, worker] : taken)
    if (worker.task.valid()) co_await worker.task.wait();
  auto change = co_await transfers.change_lock.lock();
}

runtime::awaitable<Result<http::Bytes>> files_request(client::AccountClient& client, Uuid id,
                                                      std::uint64_t offset, std::uint64_t length) {
  PELNIX_CO_TRY(check_session_open(client));
  if (length > kChunkSize)
    co_return std::unexpected(client::to_error(client::ApiError::invalid_response()));
  co_return co_await client::fetch_chunk(client.api, id, offset, static_cast<std::size_t>(length));
}

}  // namespace pelnix::transfer
