#pragma once

// The bodies of the page's transfer commands; transfer_commands.cpp takes the signed-in client and
// the arguments and hands them here. Each returns the JSON text of its reply.

#include <filesystem>
#include <optional>
#include <string>

#include "core/session/chat_client.hpp"
#include "core/transfer/transfer_state.hpp"

namespace pelnix::runtime {
class Runtime;
}

namespace pelnix::client {

// `transfers`: every listed transfer, newest first, as a JSON array. Takes no lock.
runtime::awaitable<Result<std::string>> list_transfers_reply(session::ChatClient& client);
// The same text as the last listing's while the history has not changed since it was read;
// none when it has (or nothing was listed yet). Reads nothing.
std::optional<std::string> kept_transfers_reply(session::ChatClient& client);
// `pause_transfer`: asks the worker of `key`, if there is one, to stop at its next check. null.
runtime::awaitable<Result<std::string>> pause_transfer(session::ChatClient& client,
                                                       transfer::TransferKey key);
// `resume_transfer`: starts a paused or failed transfer; a running or complete one is returned
// as it is stored. The stored transfer's view.
runtime::awaitable<Result<std::string>> resume_transfer(runtime::Runtime& rt,
                                                        session::ChatClientRef client,
                                                        transfer::TransferKey key);
// `discard_transfer`: forgets an unfinished transfer that is not running, with its partial file
// and, for an upload, the service's copy. null.
runtime::awaitable<Result<std::string>> discard_transfer(session::ChatClient& client,
                                                         transfer::TransferKey key);
// Where the finished download of attachment `id` was saved; none while it is unfinished.
runtime::awaitable<Result<std::optional<std::filesystem::path>>> saved_download(
    session::ChatClient& client, Uuid id);

}  // namespace pelnix::client
