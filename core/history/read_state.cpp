/*
 * Checks each part of a read update that is present against the stored messages; an absent part is
 * skipped, and a failed lookup returns its own error.
 */
#include "core/history/read_state.hpp"

#include "core/history/message_tables.hpp"

namespace pelnix::history {

Result<> check_read_update(store::Database& db, const Uuid& conversation,
                           const records::ReadUpdate& update) {
  if (update.through && !PELNIX_TRY(stored_in(db, *update.through, conversation)))
    return fail("Wait for the conversation to finish syncing");
  if (update.viewed && !PELNIX_TRY(visible_unrecalled_in(db, *update.viewed, conversation)))
    return fail("This message is unavailable");
  return {};
}

}  // namespace pelnix::history
