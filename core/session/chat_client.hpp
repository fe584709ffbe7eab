#pragma once

// The signed-in account's session, shared by reference count between Desktop's session slot and
// every command, task and worker that uses it: the service client with the state that the sync
// pass and the transfers keep for the account. Built only by open_local_profile and never changed
// afterwards except through its locks, its atomics and the history itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/client/account_client.hpp"
#include "core/history/sync_state.hpp"
#include "core/transfer/transfer_state.hpp"

namespace pelnix::session {

// The service client is the session's base: whatever needs the service alone takes the session
// as it is. Each library's state is a part that its functions take beside the service client.
struct ChatClient : client::AccountClient {
  ChatClient(client::ApiClient api, records::User account, std::filesystem::path transfers_dir,
             std::shared_ptr<store::HistoryPool> pool, platform::FileLock profile_lock)
      : AccountClient(std::move(api), std::move(account), std::move(transfers_dir), std::move(pool),
                      std::move(profile_lock)),
        transfers(*this) {}

  history::SyncState sync;
  transfer::TransferState transfers;
  // What the opening of the profile has to tell the user (a full disk, a damaged history set
  // aside), for the sign-in's notice; set before the session is handed on.
  std::optional<std::string> opening_notice;
};

// The opening's notice when the history could be opened but not written.
inline constexpr std::string_view kDiskFullNotice =
    "The disk is full: the chat history can be read, but nothing new is saved until space is "
    "freed.";

using ChatClientRef = std::shared_ptr<ChatClient>;

// The session's transfers, sharing the session's ownership: what a transfer worker holds.
transfer::TransferStateRef shared_transfers(ChatClientRef chat);

// Opens (creating what is missing) the account's profile under data_dir/"profiles", takes its
// lock and its history, and builds the session. A history that SQLite finds damaged is set
// aside (core/store's history_rescue.hpp) and a new one opened in its place; a history that
// cannot be written for a full disk is opened for reading. Either is said in `opening_notice`. The
// callers hold Desktop's session slot; whoever opens a profile also runs the leftover sweep of
// core/transfer before handing the session on.
runtime::awaitable<Result<ChatClientRef>> open_local_profile(std::filesystem::path data_dir,
                                                             client::ApiClient api,
                                                             records::User account);

}  // namespace pelnix::session
