#pragma once

#include <chrono>
#include <optional>

#include "core/client/api_client.hpp"
#include "core/records/profiles.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::client {

// GET "/v1/profiles/<id>" with "cache-control: no-cache", read with the result cap and decoded
// as a Profile. Sign-in fetches the account's own profile with it, and restoring a saved
// sign-in proves the saved token with it.
// `limit` replaces the client's time limit for the whole request (the sign-in avatar's budget).
runtime::awaitable<Result<records::Profile>> get_profile(ApiClient client, Uuid user_id,
                                                         std::optional<std::chrono::milliseconds> limit = {});

}  // namespace pelnix::client
