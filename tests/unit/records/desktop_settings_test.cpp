/*
 * Checks the saved settings, sessions and assistants, with the weight on keeping secrets where
 * they belong. Fixtures cover what is read and written; further tests look at raw object bytes to
 * see that a token is gone after a move, an assignment or a destructor call. The last ones check
 * that the page's records have no secret fields and that bytes which are not UTF-8 are refused.
 */
#include "core/records/desktop_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "core/json/record.hpp"
#include "core/records/ai.hpp"
#include "core/records/private_views.hpp"
#include "core/records/transfers.hpp"
#include "tests/unit/records/case_reader.hpp"

namespace pelnix::records {
namespace {

using test::case_reader;
using test::framework_writer;
using test::golden_writer;

TEST(DesktopSettingsRecords, Fixtures) {
  // The trailing decltype is needed: case_reader asks whether the callable accepts a json::Value,
  // then whether it accepts bytes. With the return type spelled out, an unsuitable argument simply
  // answers no; with a deduced one the body would be compiled for the question and the build would
  // fail.
  const auto read_preferences = [](auto in) -> decltype(parse_preferences(in)) {
    return parse_preferences(in);
  };
  // Same form as read_preferences, for the same reason.
  const auto read_session = [](auto in) -> decltype(parse_saved_session(in)) {
    return parse_saved_session(in);
  };
  const auto stored_list = [](const std::vector<StoredAssistant>& list) {
    return stored_assistant_list_to_json(list);
  };
  // Copies just the info part of the stored entries, so the reply is built from values that no
  // longer have the key bytes beside them.
  const auto reply_of_stored = [](const std::vector<StoredAssistant>& list) {
    std::vector<Assistant> infos;
    for (const auto& s : list) infos.push_back(s.info);
    return encode_assistants_reply(infos);
  };
  const auto reply = [](const std::vector<Assistant>& list) {
    return encode_assistants_reply(list);
  };
  test::run_fixture_family(
      "desktop_settings",
      {
          {"preferences", case_reader(read_preferences, preferences_to_json)},
          {"close_action", case_reader(close_action_from_json, framework_writer)},
          {"saved_session", case_reader(read_session, saved_session_to_json)},
          {"stored_assistants", case_reader(parse_stored_assistants, stored_list)},
          {"assistants_reply_of_stored", case_reader(parse_stored_assistants, reply_of_stored)},
          {"preferences_view", golden_writer<PreferencesView>(preferences_view_to_json)},
          {"sign_in_result", golden_writer<SignInResult>(sign_in_result_to_json)},
          {"assistants_reply", golden_writer<std::vector<Assistant>>(reply)},
      });
}

// The bytes of the object at `storage` hold no run of `secret`.
bool holds(std::span<const std::byte> storage, std::string_view secret) {
  // Returns true when the secret occurs anywhere in the storage: std::search gives the end
  // position when there is no match. An empty secret would match at once. Reading an object
  // through const char* is allowed for any type.
  const auto* begin = reinterpret_cast<const char*>(storage.data());
  return std::search(begin, begin + storage.size(), secret.begin(), secret.end()) !=
         begin + storage.size();
}

// A short token lives inside the SecretString object itself, where no allocator sees it; the
// object's own bytes must not keep it after a move or destruction.
TEST(DesktopSettingsRecords, SecretStringWipesItsInlineBytes) {
  constexpr std::string_view token = "tok-6b1d4e3f";  // short enough to stay inline
  // Plain byte buffers outlive the objects built in them, so their content can still be examined
  // after a destructor has run. alignas is required for placement new.
  alignas(SecretString) std::byte from[sizeof(SecretString)];
  alignas(SecretString) std::byte to[sizeof(SecretString)];
  auto* source = new (from) SecretString(token);
  // Shows that the token really is inside the object. If it were on the heap, the later checks for
  // its absence would pass without proving anything.
  ASSERT_TRUE(holds(from, token));
  auto* moved = new (to) SecretString(std::move(*source));
  EXPECT_EQ(moved->view(), token);
  EXPECT_FALSE(holds(from, token)) << "the moved-from object kept the token";
  // Objects made with placement new are not destroyed by leaving the scope, so the destructors are
  // called by hand.
  source->~SecretString();
  moved->~SecretString();
  EXPECT_FALSE(holds(to, token)) << "the destroyed object kept the token";

  // The first object in this buffer has been destroyed above, so the buffer can take a new one.
  auto* assigned = new (from) SecretString(token);
  *assigned = SecretString("x");
  EXPECT_FALSE(holds(from, token)) << "assignment left the old token";
  assigned->~SecretString();
}

// A saved sign-in whose read fails after the token was taken, and one that reads: in both the
// session object (and the token inside it) is wiped when it goes away.
TEST(DesktopSettingsRecords, SavedSessionTokenIsWipedOnEveryPath) {
  constexpr std::string_view token = "tok-secret-1";
  // The token comes before the account, and the account is a number where an object is needed, so
  // the error arises once the token has been read.
  const std::string failing = R"({"token":"tok-secret-1","account":5})";
  const auto failed = parse_saved_session(failing);
  ASSERT_FALSE(failed);
  // The error text may reach a log or a screen, so it must not quote the input's token.
  EXPECT_EQ(failed.error().message().find(token), std::string::npos);

  alignas(SavedSession) std::byte storage[sizeof(SavedSession)];
  auto read = parse_saved_session(std::string(
      R"({"account":{"user":{"id":"5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f","handle":"ada"},"server":"s"},"token":"tok-secret-1"})"));
  ASSERT_TRUE(read) << read.error().message();
  // Moved into the raw buffer so that both ends can be examined: the session left behind in read,
  // and this one after its destructor.
  auto* session = new (storage) SavedSession(std::move(*read));
  EXPECT_EQ(session->token.view(), token);
  ASSERT_TRUE(holds(storage, token));
  // A moved-from result still holds a value, so *read is valid and its bytes can be searched.
  EXPECT_FALSE(holds({reinterpret_cast<const std::byte*>(&*read), sizeof(SavedSession)}, token));
  session->~SavedSession();
  EXPECT_FALSE(holds(storage, token));
}

// The page's records hold the account, never the token or a plain key.
TEST(DesktopSettingsRecords, PageRecordsCarryNoSecret) {
  SavedSession session;
  session.account = {User{Uuid::new_v4(), "ada"}, "https://chat.example.org",
                     std::vector<std::uint8_t>{1, 2}};
  session.token.assign("tok-do-not-show");
  const PreferencesView view{"https://chat.example.org", false, CloseAction::Tray,
                             "https://chat.pelnix.example", session.account};
  // The view is built from session.account alone. Both the token's value and the word "token" are
  // looked for, so a member with an empty value would be noticed too.
  const std::string text = preferences_view_to_json(view);
  EXPECT_EQ(text.find("tok-do-not-show"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);

  const StoredAssistant stored{{AiProvider::Grok, "g", "grok-3", std::nullopt}, {0x73, 0x6b}};
  // The span covers the info of one stored assistant, without the key bytes next to it.
  const std::string reply = encode_assistants_reply(std::span(&stored.info, 1));
  EXPECT_EQ(reply.find("key"), std::string::npos);
  EXPECT_EQ(reply, R"([{"provider":"grok","name":"g","model":"grok-3","base_url":null}])");

  // Every record that goes to the page, down to the records nested in them: a key added to one
  // of them would reach the page. (A QR code's join secret is for the page to show.)
  const json::RecordDesc* page_bound[] = {
      &json_descriptor(json::Tag<PreferencesView>{}),
      &json_descriptor(json::Tag<SavedAccount>{}),
      &json_descriptor(json::Tag<SignInResult>{}),
      &json_descriptor(json::Tag<Assistant>{}),
      &json_descriptor(json::Tag<PickedFile>{}),
      &json_descriptor(json::Tag<PreparedRequest>{}),
      &json_descriptor(json::Tag<AiContext>{}),
      &json_descriptor(json::Tag<ContextMessage>{}),
      &json_descriptor(json::Tag<ContextFile>{}),
      &json_descriptor(json::Tag<AiReply>{}),
      &json_descriptor(json::Tag<ConnectionTest>{}),
      &json_descriptor(json::Tag<Transfer>{}),
      &json_descriptor(json::Tag<DropNotice>{}),
      &json_descriptor(json::Tag<PrivateCode>{}),
      &json_descriptor(json::Tag<PrivateRooms>{}),
      &json_descriptor(json::Tag<PrivateRoomSummary>{}),
      &json_descriptor(json::Tag<PrivateRoomView>{}),
      &json_descriptor(json::Tag<PrivateRoomMessage>{}),
      &json_descriptor(json::Tag<NearbyDevices>{}),
      &json_descriptor(json::Tag<NearbyDevice>{}),
  };
  // Field names are checked in the descriptors, whatever values a record holds. The match is on
  // part of a name: "api_key" has "key" at position 4, so it would fail. Nested record types are
  // not followed from here, so a new one has to be added to the list above.
  for (const json::RecordDesc* record : page_bound) {
    for (const json::FieldDesc& field : record->fields) {
      for (std::string_view word : {"token", "key", "password"}) {
        EXPECT_EQ(field.name.find(word), std::string_view::npos)
            << record->name << "." << field.name;
      }
    }
  }
}

TEST(DesktopSettingsRecords, PreferencesBytesMustBeUtf8) {
  // Counted from 1, the byte E9 is number 15 and the closing quote number 16. E9 opens a
  // three-byte UTF-8 sequence and a quote cannot continue it, which gives the column in the
  // expected message.
  const std::string text = "{\"server\":\"caf\xE9\"}";
  const auto read = parse_preferences(test::bytes_of(text));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid unicode code point at line 1 column 16");
}

}  // namespace
}  // namespace pelnix::records
