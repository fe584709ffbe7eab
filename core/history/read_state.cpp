#include "core/history/read_state.hpp"

#include "core/history/history_rows.hpp"

namespace pelnix::history {

Result<> check_read_update(store::Database& db, const Uuid& conversation,
                           const records::ReadUpdate& update) {
  const std::string id = conversation.to_string();
  if (update.through) {
    store::Statement* s = PELNIX_TRY(
        db.cached("SELECT EXISTS(SELECT 1 FROM inbox WHERE seq = ? AND conversation_id = ?)"));
    if (PELNIX_TRY(first_int(s->bind(1, *update.through).bind(2, id))) == 0)
      return fail("Wait for the conversation to finish syncing");
  }
  if (update.viewed) {
    store::Statement* s = PELNIX_TRY(
        db.cached("SELECT EXISTS(SELECT 1 FROM inbox i WHERE i.seq = ? AND i.conversation_id = ?\n"
                  "AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.seq = i.seq)\n"
                  "AND coalesce(json_extract(i.payload, '$.recalled'), 0) = 0)"));
    if (PELNIX_TRY(first_int(s->bind(1, *update.viewed).bind(2, id))) == 0)
      return fail("This message is unavailable");
  }
  return {};
}

}  // namespace pelnix::history
