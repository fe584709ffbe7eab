/*
 * Holds the fixed addresses of each provider and the rules for what a user may enter: base
 * address, model id, mention name and API key. Typed values are trimmed and checked here, and base
 * addresses are brought into one normal form so that they can be compared as plain strings. That
 * comparison decides in `reusable_stored_key` whether a stored key may be kept. Keys are sealed
 * and unlocked by one function, tied to the provider by its fixed responses address and not by a
 * custom base.
 */
#include "core/assistant/providers.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "core/client/saved_sign_in.hpp"
#include "core/http/whatwg_url.hpp"
#include "core/json/reader.hpp"
#include "core/util/secure_zero.hpp"
#include "core/util/white_space.hpp"

namespace pelnix::assistant {

namespace {

struct ProviderRow {
  std::string_view base;
  std::string_view responses;
};

// Indexed by AiProvider. Never edit the responses texts: they unlock the keys already stored.
constexpr std::array<ProviderRow, 3> kProviders{{
    {"https://api.openai.com/v1/", "https://api.openai.com/v1/responses"},
    {"https://api.deepseek.com/", "https://api.deepseek.com/responses"},
    {"https://api.x.ai/v1/", "https://api.x.ai/v1/responses"},
}};

const ProviderRow& row(AiProvider provider) {
  // `at` throws for a value outside the table. The rows must stay in the order of the enum, or a
  // provider would get another one's address and sealing text.
  return kProviders.at(static_cast<std::size_t>(provider));
}

constexpr std::string_view kInvalidBase = "Enter a valid HTTPS API base URL";
constexpr std::string_view kPlainHttpsBase =
    "Enter an HTTPS API base URL without credentials, query parameters or a fragment";
constexpr std::size_t kBaseUrlLimit = 2048;

// No text, an empty text and one of only white space all mean the same thing: use the default.
bool is_blank(std::optional<std::string_view> text) {
  return !text || trim_unicode_white_space(*text).empty();
}

}  // namespace

std::string_view default_base_url(AiProvider provider) {
  return row(provider).base;
}
std::string_view default_responses_url(AiProvider provider) {
  return row(provider).responses;
}

Result<std::string> validate_ai_base_url(AiProvider provider,
                                         std::optional<std::string_view> custom) {
  std::string_view text =
      is_blank(custom) ? default_base_url(provider) : trim_unicode_white_space(*custom);
  Result<http::whatwg::Url> parsed = http::whatwg::parse_url(text);
  if (!parsed) return fail(std::string(kInvalidBase));
  http::whatwg::Url& url = *parsed;
  // The limit is checked on the trimmed text first and again below on the normalised form.
  if (text.size() > kBaseUrlLimit || url.scheme != "https" || !url.host || url.host->empty() ||
      !url.username.empty() || !url.password.empty() || url.query || url.fragment ||
      url.opaque_path)
    return fail(std::string(kPlainHttpsBase));
  if (url.path.empty() || !url.path.back().empty()) url.path.emplace_back();
  // The stored form is what every later use checks: percent-encoding, a host in punycode and
  // the closing "/" can make it longer than the text typed, and such an address must be refused
  // here rather than saved and then refused on every use.
  std::string normalised = url.href();
  if (normalised.size() > kBaseUrlLimit) return fail(std::string(kPlainHttpsBase));
  return normalised;
}

Result<std::optional<std::string>> custom_base_url(AiProvider provider,
                                                   std::optional<std::string_view> text) {
  // Success with an empty optional stands for the default. A default address typed out in full is
  // still returned as a custom one.
  if (is_blank(text)) return std::optional<std::string>();
  return std::optional<std::string>(PELNIX_TRY(validate_ai_base_url(provider, text)));
}

bool is_valid_model_id(std::string_view model) {
  if (model.empty() || model.size() > 128) return false;
  for (char c : model) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

bool is_valid_mention_name(std::string_view name) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  // A cheap bound before decoding: 32 code points of at most 4 UTF-8 bytes each are 128 bytes.
  if (name.size() > std::size_t{4} * 32) return false;
  std::int32_t i = 0;
  int count = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves `i` forward and gives a negative value for malformed UTF-8. The limit counts
    // code points, not bytes, so the 33rd one fails.
    if (c < 0 || ++count > 32) return false;
    if (c == '_' || c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    // Numbers of other kinds pass too, such as a superscript two. A combining accent is neither
    // alphabetic nor a number, so an "e" followed by a separate acute accent fails while the
    // single character "é" passes.
    auto category = u_charType(c);
    if (category != U_DECIMAL_DIGIT_NUMBER && category != U_LETTER_NUMBER &&
        category != U_OTHER_NUMBER)
      return false;
  }
  return count >= 1;
}

Result<SecretString> check_typed_api_key(std::string_view typed) {
  std::string_view key = trim_unicode_white_space(typed);
  if (key.empty() || key.size() > 512) return fail("Enter a valid API key");
  // Allows visible ASCII only, so a space inside the key fails. Bytes from 0x80 up fail whether
  // char is signed (below 0x21) or unsigned (above 0x7e).
  for (char c : key)
    if (c < 0x21 || c > 0x7e) return fail("Enter a valid API key");
  return SecretString(key);
}

const records::StoredAssistant* first_of_provider(std::span<const records::StoredAssistant> list,
                                                  AiProvider provider) {
  for (const auto& entry : list)
    if (entry.info.provider == provider) return &entry;
  return nullptr;
}

Result<const records::StoredAssistant*> reusable_stored_key(
    std::span<const records::StoredAssistant> list, AiProvider provider,
    std::optional<std::string_view> new_base) {
  const records::StoredAssistant* entry = first_of_provider(list, provider);
  if (entry == nullptr) return fail("Enter an API key");
  std::optional<std::string_view> stored;
  if (entry->info.base_url) stored = *entry->info.base_url;
  std::string before = PELNIX_TRY(validate_ai_base_url(provider, stored));
  std::string after = PELNIX_TRY(validate_ai_base_url(provider, new_base));
  if (before != after) return fail("Enter the API key for the new base URL");
  return entry;
}

Result<std::vector<std::uint8_t>> protect_api_key(AiProvider provider,
                                                  std::span<const std::uint8_t> bytes,
                                                  bool protect) {
  // Sealing and unlocking must use the same extra bytes, so both directions take them from here. A
  // custom base address plays no part.
  std::string_view entropy = default_responses_url(provider);
  auto out = client::protect_bytes(
      bytes,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(entropy.data()),
                                    entropy.size()),
      protect);
  if (!out)
    return std::unexpected(std::move(out).error().context(
        std::string("Windows could not ") + (protect ? "protect" : "unlock") +
        " the API key. Check the key in Settings."));
  return out;
}

Result<SecretString> unlock_stored_key(AiProvider provider, std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> opened = PELNIX_TRY(protect_api_key(provider, sealed, false));
  SecretString key(std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
  // The plain bytes are wiped as soon as the SecretString has its own copy, ahead of the UTF-8
  // check, so the failing path leaves none in `opened` either.
  secure_clear(opened);
  if (!json::valid_utf8(key.view())) return fail("Replace the stored API key in Settings");
  return key;
}

}  // namespace pelnix::assistant
