#pragma once

// The stored directory as the page sees it: corrected for what only this device knows. A message
// hidden here neither shows as its conversation's preview nor counts as unread. The stored row
// stays as the sync pass wrote it; the correction is made afresh at every read.

#include "core/client/account_client.hpp"
#include "core/records/directory.hpp"
#include "core/records/messages.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"

namespace pelnix::history {

// Patches `directory` in place for the hidden messages still stored: a hidden unread message of
// another sender, not recalled and above the conversation's read position, lowers `unread` by
// one (never below 0); a conversation whose preview message is hidden shows the newest visible
// message instead ("Message recalled", the first 100 characters of the text, or the attachment's
// name), or no preview at all. `preview_seq` keeps the service's value.
Result<> apply_conversation_previews(store::Database& db, const Uuid& account,
                                     records::Directory& directory);

// The stored directory (the empty one before the first sync), patched as above.
Result<records::Directory> read_directory(store::Database& db, const Uuid& account);

// The visible message that carries the attachment; "This attachment is unavailable" when none
// does (never stored, recalled, or hidden).
Result<records::Message> find_stored_attachment_message(store::Database& db,
                                                        const Uuid& attachment);

// The same on the client's history, for its account.
runtime::awaitable<Result<records::Directory>> load_directory(client::AccountClient& client);
runtime::awaitable<Result<>> conversation_previews(client::AccountClient& client,
                                                   records::Directory& directory);
runtime::awaitable<Result<records::Message>> find_attachment_message(client::AccountClient& client,
                                                                     Uuid attachment);

}  // namespace pelnix::history
