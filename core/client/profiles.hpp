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
runtime::awaitable<Result<records::Profile>> get_profile(
    ApiClient client, Uuid user_id, std::optional<std::chrono::milliseconds> limit = {});

// The bytes of one profile image (an avatar or cover id): GET "/v1/profiles/<user>/images/<image>".
// The answer must say exactly "image/png" and hold at most `cap` bytes; anything else is
// InvalidResponse. `limit` as for get_profile.
runtime::awaitable<Result<http::Bytes>> fetch_profile_image(
    const ApiClient& client, Uuid user_id, Uuid image_id, std::size_t cap,
    std::optional<std::chrono::milliseconds> limit = {});

}  // namespace pelnix::client
