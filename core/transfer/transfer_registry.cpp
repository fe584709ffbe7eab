#include "core/transfer/transfer_registry.hpp"

#include "core/client/api_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/transfer/transfer_worker.hpp"

namespace pelnix::transfer {

runtime::awaitable<Result<records::Transfer>> start_transfer(runtime::Runtime& rt,
                                                             client::ChatClientRef client,
                                                             client::TransferMap& running,
                                                             records::StoredTransfer record) {
  if (client->ended.load() || running.size() >= kMaxRunningTransfers) co_return record.transfer;
  record.transfer.status = records::TransferStatus::Running;
  record.transfer.error.reset();
  PELNIX_CO_TRY_VOID(co_await save_transfer_progress(*client, record));
  records::Transfer view = record.transfer;
  client::TransferKey key{record.transfer.attachment.id, record.transfer.direction};
  auto control = std::make_shared<client::TransferControl>();
  // The caller holds the registry until the entry is in, and the worker takes it to leave, so
  // the entry always exists before the worker can remove it.
  runtime::TaskHandle task =
      runtime::spawn(rt.executor(), run_transfer(rt, std::move(record), client, control));
  running.insert_or_assign(key, client::RunningTransfer{std::move(control), std::move(task)});
  co_return view;
}

runtime::awaitable<void> stop_transfers(client::ChatClient& client) {
  client.ended.store(true);
  client::TransferMap taken;
  {
    auto running = co_await client.running_transfers.lock();
    taken.swap(*running);
  }
  // Each worker takes the registry's lock as its last step, so it is not held while waiting.
  for (auto& [key, worker] : taken) worker.control->pause();
  for (auto& [key, worker] : taken)
    if (worker.task.valid()) co_await worker.task.wait();
  auto change = co_await client.transfer_change_lock.lock();
}

runtime::awaitable<Result<http::Bytes>> files_request(client::ChatClient& client, Uuid id,
                                                      std::uint64_t offset, std::uint64_t length) {
  PELNIX_CO_TRY(check_session_open(client));
  if (length > kChunkSize)
    co_return std::unexpected(client::to_error(client::ApiError::invalid_response()));
  std::string route = "/v1/files/" + id.to_string() + "/chunks/" + std::to_string(offset);
  http::HttpRequest request = client::build_api_request(client.api, http::HttpMethod::Get, route);
  // A chunk takes long on a slow link, and a failed one is the caller's to fetch again or not.
  request.limit_stalls().send_once();
  PELNIX_CO_TRY_ASSIGN(response, co_await client::send_checked(std::move(request)));
  PELNIX_CO_TRY_ASSIGN(
      body, co_await client::read_body_limited(response, static_cast<std::size_t>(length)));
  if (body.size() != length)
    co_return std::unexpected(client::to_error(client::ApiError::invalid_response()));
  co_return std::move(body);
}

}  // namespace pelnix::transfer
