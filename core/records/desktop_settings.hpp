#pragma once

// The desktop's own files and what the page sees of its settings: "preferences.json", the plain
// text of the saved sign-in (protected before it reaches "saved-session.bin"), "assistants.json",
// and the results of `preferences`, `login`/`restore_session` and the assistant commands.
// Where the files live and how they are protected and replaced is the callers' business; the
// writers return the text that the caller writes with write_file_atomic.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/secret_string.hpp"

namespace pelnix::records {

// What the main window's close button does.
enum class CloseAction : std::uint8_t { Exit, Tray };

// What a new message from someone else shows on the desktop: a notification with the start of
// its text, one that names the conversation and the sender only, or none.
enum class MessageNotices : std::uint8_t { Full, NoText, Off };

struct Preferences {
  std::string server;          // the service address that the sign-in screen offers
  bool private_quiet = false;  // an incoming private invitation never opens a window of its own
  std::optional<CloseAction> close_action;  // none: not chosen yet, so the page is asked
  // None until chosen: Full. Written only once chosen, so older files read and write the same.
  std::optional<MessageNotices> message_notices;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The account of a saved sign-in, as the page shows it before the user signs in again.
struct SavedAccount {
  User user;
  std::string server;
  std::optional<std::vector<std::uint8_t>> avatar;  // a small encoded copy of the avatar image

  friend bool operator==(const SavedAccount&, const SavedAccount&) = default;
};

// A remembered sign-in. The token's storage is wiped whenever it is released, on every path.
struct SavedSession {
  SavedAccount account;
  SecretString token;  // the session's bearer token

  friend bool operator==(const SavedSession&, const SavedSession&) = default;
};

// One AI assistant's settings, without its key.
struct Assistant {
  AiProvider provider = AiProvider::OpenAi;
  std::string name;                     // the mention name
  std::string model;                    // the provider's model id
  std::optional<std::string> base_url;  // replaces the provider's default address when set

  friend bool operator==(const Assistant&, const Assistant&) = default;
};

// One element of "assistants.json". The plain API key is never stored, only its protected form.
struct StoredAssistant {
  Assistant info;
  std::vector<std::uint8_t> protected_key;

  friend bool operator==(const StoredAssistant&, const StoredAssistant&) = default;
};

// The result of `login` and `restore_session`.
struct SignInResult {
  User user;
  std::string server;
  std::optional<std::string> notice;  // why the sign-in could not be remembered; left out if none

  friend bool operator==(const SignInResult&, const SignInResult&) = default;
};

// The result of `preferences`. It holds the saved account but never the saved token.
struct PreferencesView {
  std::string server;
  bool private_quiet = false;
  std::optional<CloseAction> close_action;    // left out while not chosen
  std::string official_server;                // the built-in default service address
  std::optional<SavedAccount> saved_account;  // left out when there is none
  std::optional<bool> tray_available;  // whether a tray icon can be shown; left out if unknown
  // The session signed in now, without a notice: a page that starts over (reloaded, or its web
  // process restarted) goes back to it. Left out while nobody is signed in.
  std::optional<SignInResult> session;
  std::optional<MessageNotices> message_notices;  // left out while not chosen (Full)

  friend bool operator==(const PreferencesView&, const PreferencesView&) = default;
};

const json::UnitEnumDesc& json_descriptor(json::Tag<CloseAction>);
const json::UnitEnumDesc& json_descriptor(json::Tag<MessageNotices>);
const json::RecordDesc& json_descriptor(json::Tag<Preferences>);
const json::RecordDesc& json_descriptor(json::Tag<SavedAccount>);
const json::RecordDesc& json_descriptor(json::Tag<SavedSession>);
const json::RecordDesc& json_descriptor(json::Tag<Assistant>);
const json::RecordDesc& json_descriptor(json::Tag<StoredAssistant>);
const json::RecordDesc& json_descriptor(json::Tag<PreferencesView>);
const json::RecordDesc& json_descriptor(json::Tag<SignInResult>);

// Whole texts of the files.
Result<Preferences> parse_preferences(std::span<const std::uint8_t> bytes);
Result<Preferences> parse_preferences(std::string_view bytes);
Result<SavedSession> parse_saved_session(std::span<const std::uint8_t> plain);
Result<SavedSession> parse_saved_session(std::string_view plain);
Result<std::vector<StoredAssistant>> parse_stored_assistants(std::string_view text);

// The page's `action` argument of `set_close_action`.
Result<CloseAction> close_action_from_json(const json::Value& value);

std::string preferences_to_json(const Preferences& preferences);
// The text holds the token in one buffer that never moved: the caller wipes it (secure_clear)
// once it has been protected.
std::string saved_session_to_json(const SavedSession& session);
std::string saved_account_to_json(const SavedAccount& account);
std::string stored_assistant_list_to_json(std::span<const StoredAssistant> assistants);
std::string assistant_to_json(const Assistant& assistant);
// The reply of `ai_assistants`, `ai_save_assistant` and `ai_remove_assistant`.
std::string encode_assistants_reply(std::span<const Assistant> assistants);
std::string preferences_view_to_json(const PreferencesView& view);
std::string sign_in_result_to_json(const SignInResult& result);

}  // namespace pelnix::records
