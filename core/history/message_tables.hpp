#pragma once

// The history's two message tables, and the one place their SQL is written: `inbox`, one row per
// stored message (its payload exactly what records::message_to_json writes, rewritten by a
// recall), and `hidden_messages`, the messages hidden on this device. A hidden row refers to its
// message by seq and keeps the attachment id the message had when it was hidden. Every statement
// on either table is here; the readers and the sync pass call these, and a statement of another
// table that needs the messages (the transfer list) takes its SQL from `sql` below.
//
// What the readers share is written once, in `sql` below:
// - visible: not hidden. A hidden message is left out of every read for display, and still
//   counts as stored (a read position, a page cursor);
// - recalled: the payload's flag, set by the recall rewrite, which also empties the text and the
//   attachment. The condition is the one the schema's `inbox_recalled` index holds, so that a
//   scan for recalled messages reads that index alone.
//
// Every value is a bound parameter; the SQL text is fixed, put together only from the pieces here
// and the caller's own fixed pieces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/messages.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::history {

class HistoryQuery;

// The conditions, as SQL text.
namespace sql {

// On the `inbox` row in scope, its `seq` and `payload` named without a table.
inline constexpr std::string_view kNotHidden = "seq NOT IN (SELECT seq FROM hidden_messages)";
inline constexpr std::string_view kRecalled = "json_extract(payload, '$.recalled') = 1";
// The exact complement of kRecalled.
inline constexpr std::string_view kNotRecalled = "json_extract(payload, '$.recalled') IS NOT 1";

// For a statement of another table keyed by attachment id; `attachment_id` names that column
// ("t.id") of a table the statement calls neither `h` nor `m`. Whether a hidden message holds the
// attachment: by the id its hidden row kept, so a message hidden and then recalled still holds it
// until a later message brings the same id.
std::string attachment_hidden(std::string_view attachment_id);
// The sender (JSON) of the stored message that carries the attachment, NULL when none does.
std::string attachment_sender(std::string_view attachment_id);

}  // namespace sql

// --- The sync pass's writes.

// Inserts the message as synced. A hidden row that still holds the message's attachment id
// gives it up first: the id is now this message's.
Result<> insert_message_row(store::Database& db, const records::Message& message);
// The recall rewrite of the stored message `seq`: it keeps its place, sender, times and quote;
// its text and attachment go, and so does its attachment id, so that a later message may carry
// it. A hidden row of it keeps the id, so that the finished transfer of its attachment stays
// out of the transfer list. No stored message `seq`: nothing changes.
Result<> recall_message_row(store::Database& db, std::int64_t seq);

// --- Hiding.

// Hides the stored message `seq` of the conversation with the attachment id it has now. True
// when a row was added; false when it is hidden already or not stored there.
Result<bool> insert_hidden_row(store::Database& db, const Uuid& conversation, std::int64_t seq);
// Whether the message `seq` is stored in the conversation and hidden.
Result<bool> hidden_in(store::Database& db, std::int64_t seq, const Uuid& conversation);
// The hidden seqs from `lowest` up, ascending. Only the hidden table is read.
Result<std::vector<std::int64_t>> hidden_seqs_from(store::Database& db, std::int64_t lowest);
// How many hidden messages of the conversation above `read_through` came from another sender
// than `account` and are not recalled. The conversation's rows above the read position are
// walked on its index alone and each is looked up among the hidden ones; only the hidden ones
// are read whole, so the cost follows what is unread there, not the whole hidden table.
Result<std::int64_t> count_hidden_unread(store::Database& db, const Uuid& account,
                                         const Uuid& conversation, std::int64_t read_through);

// --- Reading stored messages.

// The highest stored seq, or 0.
Result<std::int64_t> newest_seq(store::Database& db);
// The `seq` of every stored message marked recalled, ascending; and the newest AI reply's, or 0.
Result<std::vector<std::int64_t>> recalled_seqs(store::Database& db);
Result<std::int64_t> latest_ai_seq(store::Database& db);
// Whether the message `seq` is stored in the conversation, hidden, recalled or not.
Result<bool> stored_in(store::Database& db, std::int64_t seq, const Uuid& conversation);
// Whether the message `seq` is stored in the conversation, visible and not recalled.
Result<bool> visible_unrecalled_in(store::Database& db, std::int64_t seq, const Uuid& conversation);
// The payload of the visible message `seq` of the conversation, recalled or not; none without.
Result<std::optional<std::string>> visible_payload(store::Database& db, std::int64_t seq,
                                                   const Uuid& conversation);
// The payload of the visible message that carries the attachment; none without.
Result<std::optional<std::string>> visible_attachment_payload(store::Database& db,
                                                              const Uuid& attachment);
// The preview of the conversation's newest visible message (by creation time, then seq):
// "Message recalled", the first 100 characters of its text, or its attachment's name. None
// without a visible message, or when the newest has neither.
Result<std::optional<std::string>> newest_visible_preview(store::Database& db,
                                                          const Uuid& conversation);

// The start of a query of visible messages' payloads. The caller appends its conditions on the
// row (" AND …" on `conversation_id`, `attachment_id` and paths of `payload`) and its order.
HistoryQuery visible_payloads_query();
// Appends " (SELECT <columns> FROM inbox WHERE seq = ?)", `seq` bound: those columns of the
// stored message `seq`, hidden or not and of any conversation, as a value of the caller's
// condition (a page cursor's row).
void push_stored_row(HistoryQuery& query, std::string_view columns, std::int64_t seq);

}  // namespace pelnix::history
