#pragma once

// The three AI providers' fixed rows, and the checks every assistant setting goes through before
// it is stored or used: the base address, the model id, the mention name and a typed API key.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/desktop_settings.hpp"
#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/secret_string.hpp"

namespace pelnix::assistant {

using records::AiProvider;

// The provider's public API base address (an https URL whose path ends in "/").
std::string_view default_base_url(AiProvider provider);
// The default base address followed by "responses". The API keys of that provider are sealed
// with this text as extra entropy, so it is part of the stored format: a key sealed under one
// text never opens under another, and the texts must never change.
std::string_view default_responses_url(AiProvider provider);

// The effective base address for `custom` (absent or blank: the provider's default), as its
// normalised serialisation with a path ending in "/". Fails with "Enter a valid HTTPS API base
// URL" for a text that is no absolute URL, and with the longer text for anything but a plain
// https address (credentials, a query or fragment, no host, more than 2048 bytes typed or
// normalised). Whatever it returns validates again unchanged.
Result<std::string> validate_ai_base_url(AiProvider provider,
                                         std::optional<std::string_view> custom);

// The custom base address that `baseUrl` names, or none when it is absent or blank.
Result<std::optional<std::string>> custom_base_url(AiProvider provider,
                                                   std::optional<std::string_view> text);

// 1 to 128 bytes, each an ASCII letter or digit, ".", "_", ":", "/" or "-".
bool is_valid_model_id(std::string_view model);
// 1 to 32 characters, each a Unicode letter or digit (the Alphabetic property, or a number of
// category Nd, Nl or No), "_" or "-". The text must be valid UTF-8.
bool is_valid_mention_name(std::string_view name);

// A typed key trimmed of Unicode white space: 1 to 512 bytes, each visible ASCII (0x21 to 0x7E).
// Fails with "Enter a valid API key". The result lives in wiped storage.
Result<SecretString> check_typed_api_key(std::string_view typed);

// The first entry of `provider` whose sealed key may be kept for the new base address (absent:
// the default): "Enter an API key" without an entry, "Enter the API key for the new base URL"
// when the effective addresses differ, so a key only ever goes where the user entered it.
Result<const records::StoredAssistant*> reusable_stored_key(
    std::span<const records::StoredAssistant> list, AiProvider provider,
    std::optional<std::string_view> new_base);

// Seals (protect) or opens an API key under the provider's entropy. Fails with "Windows could
// not protect the API key. Check the key in Settings." (or "unlock"). The caller wipes an opened
// key.
Result<std::vector<std::uint8_t>> protect_api_key(AiProvider provider,
                                                  std::span<const std::uint8_t> bytes,
                                                  bool protect);

// A stored key opened for one use: the unlock failure, or "Replace the stored API key in
// Settings" when the opened bytes are no UTF-8. Every buffer of the plain key is wiped.
Result<SecretString> unlock_stored_key(AiProvider provider, std::span<const std::uint8_t> sealed);

// The first stored entry of `provider`, or null.
const records::StoredAssistant* first_of_provider(std::span<const records::StoredAssistant> list,
                                                  AiProvider provider);

}  // namespace pelnix::assistant
