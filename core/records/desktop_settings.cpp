/*
 * Reads and writes the desktop client's settings, saved session and AI assistants as JSON. The
 * descriptors tie members to keys, and the parse and to_json functions below rely on them. Stored
 * data and page replies use separate records: Preferences is read back while PreferencesView is
 * only written here, and StoredAssistant carries the protected key that Assistant lacks. The
 * session token has its own codec and a buffer reserved in advance, so that growing the text
 * leaves no copies of it behind.
 */
#include "core/records/desktop_settings.hpp"

#include "core/json/record.hpp"

namespace pelnix::json {

// The token is taken from the reader's view of the string (the input, or its scratch buffer for
// a string with escapes, which the reader wipes) straight into the secret's own storage.
template <>
struct Codec<SecretString> {
  // The type is checked before anything is read, so a number or null fails with an invalid-type
  // error and leaves out unchanged. The view must be copied into out at once, because it may point
  // into the reader's scratch buffer, which does not outlast the reading.
  static bool from_text(TextReader& r, SecretString& out) {
    if (r.peek() != '"') return r.fail_invalid_type("a string");
    std::string_view s;
    if (!r.read_string(s)) return false;
    out.assign(s);
    return true;
  }
  // The same rule for a value that is already a tree: anything but a string fails and out keeps
  // its content. The tree is only read, so its own string stays with whoever owns the tree.
  static bool from_tree(const Value& v, SecretString& out, TreeCtx& ctx) {
    const std::string* s = v.as_string();
    if (s == nullptr) return ctx.fail(invalid_type_text(v, "a string"));
    out.assign(*s);
    return true;
  }
  // The secret is written in clear, so any text made from a record that holds one must be handled
  // as a secret itself.
  static void write(Writer& w, const SecretString& in) { w.string(in.view()); }
};

}  // namespace pelnix::json

namespace pelnix::records {

// The list holds names without enumerator values, so position is the only link: "exit" stands for
// the first enumerator and "tray" for the second. Reordering one side alone would change the
// meaning of preferences already saved.
const json::UnitEnumDesc& json_descriptor(json::Tag<CloseAction>) {
  static const json::UnitEnumDesc desc{"CloseAction", {"exit", "tray"}};
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<MessageNotices>) {
  static const json::UnitEnumDesc desc{"MessageNotices", {"full", "no_text", "off"}};
  return desc;
}

// The two flags act in opposite directions: defaulted lets a key be missing when reading, and
// omit_if_absent leaves it out when writing an empty value. A text with only server therefore
// still loads, with the other members at their defaults. private_quiet lacks the second flag and
// is written each time.
const json::RecordDesc& json_descriptor(json::Tag<Preferences>) {
  static const json::RecordDesc desc = json::record<Preferences>(
      "Preferences", json::field<&Preferences::server>("server"),
      json::field<&Preferences::private_quiet>("private_quiet", json::defaulted),
      json::field<&Preferences::close_action>("close_action",
                                              json::defaulted | json::omit_if_absent),
      json::field<&Preferences::message_notices>("message_notices",
                                                 json::defaulted | json::omit_if_absent));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<SavedAccount>) {
  static const json::RecordDesc desc = json::record<SavedAccount>(
      "SavedAccount", json::field<&SavedAccount::user>("user"),
      json::field<&SavedAccount::server>("server"), json::field<&SavedAccount::avatar>("avatar"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<SavedSession>) {
  static const json::RecordDesc desc =
      json::record<SavedSession>("SavedSession", json::field<&SavedSession::account>("account"),
                                 json::field<&SavedSession::token>("token"));
  return desc;
}

// There is no key field here, and that keeps the provider key out of everything written from an
// Assistant, including the list sent to the page. Only base_url may be missing on reading.
const json::RecordDesc& json_descriptor(json::Tag<Assistant>) {
  static const json::RecordDesc desc = json::record<Assistant>(
      "Assistant", json::field<&Assistant::provider>("provider"),
      json::field<&Assistant::name>("name"), json::field<&Assistant::model>("model"),
      json::field<&Assistant::base_url>("base_url", json::defaulted));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<StoredAssistant>) {
  static const json::RecordDesc desc =
      json::record<StoredAssistant>("StoredAssistant", json::field<&StoredAssistant::info>("info"),
                                    json::field<&StoredAssistant::protected_key>("protected_key"));
  return desc;
}

// An empty close_action, message_notices, saved_account, tray_available or session leaves its key
// out of the reply, so the page has to accept their absence.
const json::RecordDesc& json_descriptor(json::Tag<PreferencesView>) {
  static const json::RecordDesc desc = json::record<PreferencesView>(
      "PreferencesView", json::field<&PreferencesView::server>("server"),
      json::field<&PreferencesView::private_quiet>("private_quiet"),
      json::field<&PreferencesView::close_action>("close_action", json::omit_if_absent),
      json::field<&PreferencesView::message_notices>("message_notices",
                                                     json::defaulted | json::omit_if_absent),
      json::field<&PreferencesView::official_server>("official_server"),
      json::field<&PreferencesView::saved_account>("saved_account", json::omit_if_absent),
      json::field<&PreferencesView::tray_available>("tray_available", json::omit_if_absent),
      json::field<&PreferencesView::session>("session", json::omit_if_absent));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<SignInResult>) {
  static const json::RecordDesc desc = json::record<SignInResult>(
      "SignInResult", json::field<&SignInResult::user>("user"),
      json::field<&SignInResult::server>("server"),
      json::field<&SignInResult::notice>("notice", json::omit_if_absent));
  return desc;
}

Result<Preferences> parse_preferences(std::span<const std::uint8_t> bytes) {
  return json::parse<Preferences>(bytes);
}
Result<Preferences> parse_preferences(std::string_view bytes) {
  return json::parse<Preferences>(bytes);
}

Result<SavedSession> parse_saved_session(std::span<const std::uint8_t> plain) {
  return json::parse<SavedSession>(plain);
}
Result<SavedSession> parse_saved_session(std::string_view plain) {
  return json::parse<SavedSession>(plain);
}

Result<std::vector<StoredAssistant>> parse_stored_assistants(std::string_view text) {
  return json::parse<std::vector<StoredAssistant>>(text);
}

Result<CloseAction> close_action_from_json(const json::Value& value) {
  return json::from_page_value<CloseAction>(value);
}

std::string preferences_to_json(const Preferences& preferences) {
  return json::to_json(preferences);
}

std::string saved_session_to_json(const SavedSession& session) {
  // Room for the longest text these values can give (every character escaped as \u00XX, every
  // avatar byte as three digits and a comma), so the buffer never moves and leaves no stray copy
  // of the token behind.
  const SavedAccount& a = session.account;
  // For a token of 40 bytes, a server of 20, a handle of 10 and an avatar of 1000, the reservation
  // is 128 + 6 * 70 + 4 * 1000 = 4548 bytes. Any text member added to the session or its account
  // must join this sum, or the buffer could move while the token is in it.
  const std::size_t texts = session.token.size() + a.server.size() + a.user.handle.size();
  const std::size_t avatar = a.avatar ? a.avatar->size() : 0;
  std::string out;
  out.reserve(128 + 6 * texts + 4 * avatar);
  json::append_json(out, session);
  return out;
}
std::string saved_account_to_json(const SavedAccount& account) {
  return json::to_json(account);
}
std::string assistant_to_json(const Assistant& assistant) {
  return json::to_json(assistant);
}
std::string preferences_view_to_json(const PreferencesView& view) {
  return json::to_json(view);
}
std::string sign_in_result_to_json(const SignInResult& result) {
  return json::to_json(result);
}

namespace {

// Writes the items in the order given. The loop adds no commas, since the Writer places them, and
// an empty span gives "[]". T is deduced from the span, so each caller gets the descriptor of its
// own element type.
template <class T>
std::string list_to_json(std::span<const T> items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const T& item : items) json::write(w, item);
  w.end_array();
  return out;
}

}  // namespace

// This text includes the protected keys and is the form that parse_stored_assistants reads back;
// it must not stand in for the page's list below.
std::string stored_assistant_list_to_json(std::span<const StoredAssistant> assistants) {
  return list_to_json(assistants);
}

std::string encode_assistants_reply(std::span<const Assistant> assistants) {
  return list_to_json(assistants);
}

}  // namespace pelnix::records
