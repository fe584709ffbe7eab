/*
 * Checks how command arguments are taken from a request body and how replies and failures become
 * JSON. Argument cases parse a body, pass a pointer to it to take_arg inside an Invocation, and
 * compare one string that holds either the value written back or the rejection text. A null body
 * pointer stands for a call that carried bytes instead of JSON. Failures take two shapes: a plain
 * string for a refused argument, and an object with expired and message for other errors.
 */
#include "core/json/command.hpp"

#include <gtest/gtest.h>

#include "core/json/command_error.hpp"
#include "tests/unit/json/sample_records.hpp"

namespace pelnix::json {
namespace {

using sample::Kind;
using sample::User;

// A fixture that does not parse marks the test as failed but still yields a default Value, so the
// test goes on with that.
Value body(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

template <class T>
std::string taken(std::string_view command, const Value* b, std::string_view key) {
  auto r = take_arg<T>(Invocation{command, b}, key);
  if (!r) return r.error().message();
  return "ok " + to_json(*r);
}

TEST(CommandArgs, TakesByKeyWithTheRejectionText) {
  const Value empty = body("{}");
  const Value nulls = body(R"({"limit":null,"kind":null})");
  const Value user = body(R"({"user":"ann"})");
  const Value not_object = body("[1]");
  struct Case {
    std::string got;
    std::string expected;
  };
  // A missing key and a body that is no object give the same text. An optional type turns a
  // missing or null key into null, but it does not excuse a null body pointer.
  const Case cases[] = {
      {taken<Kind>("pause_transfer", &empty, "direction"),
       "invalid args `direction` for command `pause_transfer`: command pause_transfer missing "
       "required key direction"},
      {taken<Kind>("pause_transfer", &not_object, "direction"),
       "invalid args `direction` for command `pause_transfer`: command pause_transfer missing "
       "required key direction"},
      {taken<Kind>("files", nullptr, "filter"),
       "invalid args `filter` for command `files`: command files expected a value for key filter "
       "but the IPC "
       "call used a bytes payload"},
      {taken<std::optional<Kind>>("files", nullptr, "kind"),
       "invalid args `kind` for command `files`: command files expected a value for key kind but "
       "the IPC call "
       "used a bytes payload"},
      {taken<std::optional<std::int64_t>>("messages", &empty, "limit"), "ok null"},
      {taken<std::optional<std::int64_t>>("messages", &nulls, "limit"), "ok null"},
      {taken<User>("send_message", &user, "user"),
       R"(invalid args `user` for command `send_message`: invalid type: string "ann", expected struct User)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CommandArgs, RepeatedMemberReadsTheLaterValue) {
  // A repeated key is no fault here, unlike in a record read straight from text.
  const Value b = body(R"({"kind":"file","kind":"folder"})");
  EXPECT_EQ(taken<Kind>("files", &b, "kind"), R"(ok "folder")");
}

TEST(CommandArgs, RejectionOfAnArgumentIsAPlainString) {
  const Value b = body("{}");
  auto r = take_arg<Kind>(Invocation{"pause_transfer", &b}, "direction");
  ASSERT_FALSE(r);
  // The expired flag is passed as true and still leaves no trace in the result.
  EXPECT_EQ(
      write_json_value(rejection_to_json(r.error(), true)),
      R"("invalid args `direction` for command `pause_transfer`: command pause_transfer missing required key direction")");
}

TEST(CommandReplies, AbsentResultIsNull) {
  EXPECT_EQ(encode_reply(), "null");
  EXPECT_EQ(encode_reply(std::optional<Kind>()), "null");
  EXPECT_EQ(encode_reply(std::optional<Kind>(Kind::Folder)), R"("folder")");
}

TEST(CommandErrors, OutermostSentenceWithTheExpiryTheCallerGives) {
  // context() puts a new sentence around the first one; the inner sentence must not reach the
  // JSON.
  const Error failure = Error("Sign in again.").context("Could not load the profile.");
  for (bool expired : {true, false}) {
    const CommandError e = to_command_error(failure, expired);
    EXPECT_EQ(e.message, "Could not load the profile.");
    EXPECT_EQ(e.expired, expired);
    const std::string text = std::string(R"({"expired":)") + (expired ? "true" : "false") +
                             R"(,"message":"Could not load the profile."})";
    EXPECT_EQ(write_json_value(command_error_to_json(e)), text);
    EXPECT_EQ(write_json_value(rejection_to_json(failure, expired)), text);
  }
}

}  // namespace
}  // namespace pelnix::json
