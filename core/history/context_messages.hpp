#pragma once

// The messages of an AI request, read from the account's local history: only from a normal chat
// (a stored conversation with the signed-in account among its members), only text messages that
// are not hidden, recalled or attachments, oldest first.

#include <functional>
#include <string_view>
#include <vector>

#include "core/client/account_client.hpp"
#include "core/records/ai.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::history {

inline constexpr std::size_t kContextMessageLimit = 60;

// One stored payload as {sender's handle, text}: "Could not read a selected message", or "The
// selected message contains no text" for a payload whose text is null.
Result<records::ContextMessage> read_context_message(std::string_view payload);

// The loader's queries on one connection. The scope `prompt` runs only the normal-chat check.
Result<std::vector<records::ContextMessage>> query_context_messages(store::Database& db,
                                                                    const Uuid& account,
                                                                    const Uuid& conversation,
                                                                    const records::AiScope& scope);

runtime::awaitable<Result<std::vector<records::ContextMessage>>> load_context_messages(
    const client::AccountClient& client, Uuid conversation, records::AiScope scope);

#ifdef PELNIX_TEST_SEAMS
// Test builds only: runs on the history's connection thread before each load's queries, so a
// test can hold a load back while other commands go on.
void set_context_load_hook(std::function<void()> hook);
#endif

}  // namespace pelnix::history
