#pragma once

// The one road by which new transfers come into the table: the creating command takes the change
// lock of the account's transfers (transfer_state.hpp), checks the session and the pending limit,
// stages an upload, saves the row as paused and asks start_transfer to run it. Holding the lock
// across all of it makes the count, the row write and the worker start one step for the
// account's other transfer changes.

#include <filesystem>
#include <functional>

#include "core/client/account_client.hpp"
#include "core/records/messages.hpp"
#include "core/records/transfers.hpp"
#include "core/transfer/transfer_state.hpp"

namespace pelnix::runtime {
class Runtime;
}

namespace pelnix::transfer {

// The entry checks of every new upload, in order: the change lock taken, the session open,
// the conversation among the stored directory's ("Select an available conversation before
// sharing"), fewer than eight unfinished transfers. Returns the held lock.
runtime::awaitable<Result<runtime::AsyncLock>> admit_upload(TransferState& transfers,
                                                            Uuid conversation);

// Saves the staged `attachment` as a paused upload of the account into `conversation` and starts
// it; releases `guard` at its end. When the row cannot be saved the staged file is removed.
runtime::awaitable<Result<records::Transfer>> register_upload(runtime::Runtime& rt,
                                                              TransferStateRef transfers,
                                                              runtime::AsyncLock guard,
                                                              Uuid conversation,
                                                              records::Attachment attachment);

// Writes the staged copy of a new upload with attachment id `id` at `staged`; runs on the
// blocking pool.
using StageUpload =
    std::function<Result<records::Attachment>(const std::filesystem::path& staged, const Uuid& id)>;

// The whole road of a new upload: admit_upload, a new attachment id, `stage` on the blocking pool
// with the lock held (its failure releases it), then register_upload.
runtime::awaitable<Result<records::Transfer>> stage_new_upload(runtime::Runtime& rt,
                                                               TransferStateRef transfers,
                                                               Uuid conversation,
                                                               StageUpload stage);

// Stages the local file or folder `path` under a new attachment id and starts its upload.
runtime::awaitable<Result<records::Transfer>> share_path(runtime::Runtime& rt,
                                                         TransferStateRef transfers,
                                                         Uuid conversation,
                                                         std::filesystem::path path);

// Records (or points an unfinished one at `destination`) the download of attachment `id` and
// starts it. The attachment is looked up again here, since the user may have taken long to
// choose the place.
runtime::awaitable<Result<records::Transfer>> start_download(runtime::Runtime& rt,
                                                             TransferStateRef transfers, Uuid id,
                                                             std::filesystem::path destination);

// The visible message carrying attachment `id`: "This attachment is unavailable" when there is
// none, "Invalid attachment" when it carries no attachment, and check_received_attachment's
// text when its attachment cannot be saved here.
runtime::awaitable<Result<records::Message>> find_valid_attachment(client::AccountClient& client,
                                                                   Uuid id);

}  // namespace pelnix::transfer
