#pragma once

// What a killed process leaves in a profile and nothing would ever pick up again: the temporary
// files of atomic writes and of stagings (the assistant settings and their sealed keys among
// them), and the partial files of transfers that no unfinished row refers to, up to the size of
// the largest attachment each.

#include <filesystem>

#include "core/client/account_client.hpp"
#include "core/store/sqlite.hpp"

namespace pelnix::transfer {

// Removes those files from the profile folder and its transfers folder. Runs once the profile is
// open, under its lock and before any worker or command of it exists, so nothing found is in
// use. A row whose payload cannot be read keeps its partial file. Failures are ignored: the
// files only take space, and the next opening tries again.
void remove_profile_leftovers(store::Database& db, const std::filesystem::path& transfers_dir);
// The same for a profile just opened. Whoever opens one calls it before handing the client to
// anything else: the lock is held and nothing of the profile runs yet.
void remove_profile_leftovers(client::AccountClient& client);

}  // namespace pelnix::transfer
