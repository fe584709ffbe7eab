#pragma once

// The account's messages that failed to send and that the person has not sent or deleted since,
// kept in the profile's history (`unsent_messages`) so that they outlive the page, the program
// and the session: a sign-in of the same account on this device finds them again. One row per
// nonce, its payload the JSON text the caller chose; a message kept again replaces its row and
// keeps its place. The rows come back in the order they were first kept.

#include <string>
#include <string_view>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::history {

Result<> keep_unsent(store::Database& db, const Uuid& nonce, std::string_view payload);

// Dropping a nonce that is not kept is no error.
Result<> drop_unsent(store::Database& db, const Uuid& nonce);

Result<std::vector<std::string>> unsent_payloads(store::Database& db);

}  // namespace pelnix::history
