#pragma once

// The local checks of a read update before it goes to the service: the read position must be a
// stored message of the conversation (hidden or recalled ones count), and a message reported as
// on screen must be stored there, visible and not recalled.

#include "core/records/receipts.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::history {

// "Wait for the conversation to finish syncing" for an unknown `through` (checked first), "This
// message is unavailable" for a `viewed` that is not a visible, unrecalled message there.
Result<> check_read_update(store::Database& db, const Uuid& conversation,
                           const records::ReadUpdate& update);

}  // namespace pelnix::history
