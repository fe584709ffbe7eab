/*
 * Checks the chat request records in two ways. Page values from the "chat_requests" fixtures go
 * through a reader and back out through a writer, and the resulting text is compared with the
 * fixture's. Other bodies are built here in C++ and their written form is compared with literal
 * JSON.
 */
#include "core/records/chat_requests.hpp"

#include <gtest/gtest.h>

#include "core/json/uuid_text.hpp"
#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

// Read is a template argument, so its exact pointer type picks the overload that takes a
// json::Value and returns Result<T>. Write stays an ordinary argument, since it may be a function
// or another callable that turns the record into text.
template <class T, Result<T> (*Read)(const json::Value&), class Write>
Outcome read_page(const FixtureCase& c, Write write) {
  if (!test::input_is(c, Input::Page)) return std::unexpected("");
  return test::outcome_of(Read(test::page_value_of(c)), write);
}

TEST(ChatRequestRecords, Fixtures) {
  test::run_fixture_family(
      "chat_requests",
      {
          {"send_message",
           [](const FixtureCase& c) {
             return read_page<SendMessage, send_message_from_json>(c, send_message_to_json);
           }},
          {"publish_ai_reply",
           [](const FixtureCase& c) {
             return read_page<PublishAiReply, publish_ai_reply_from_json>(c,
                                                                          publish_ai_reply_to_json);
           }},
          {"conversation_request",
           [](const FixtureCase& c) {
             return read_page<ConversationRequest, conversation_request_from_json>(
                 c, conversation_request_to_json);
           }},
          // Read only: written with its descriptor to show every key that was read.
          {"file_filter",
           [](const FixtureCase& c) {
             return read_page<FileFilter, file_filter_from_json>(c, test::written<FileFilter>);
           }},
      });
}

// For literals known to be valid UUIDs: the parse result is dereferenced without a check.
Uuid id(const char* text) {
  return *json::parse_uuid_text(text);
}

// The expected texts fix member order, escapes and empty forms: a quote is written as \" and a
// backslash as \\, a line break as \n, an empty list as [] and an absent request_id as null with
// its key kept.
TEST(ChatRequestRecords, WrittenOnlyBodies) {
  const Uuid a = id("0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a");
  const Uuid b = id("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  const std::string as = "\"0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a\"";
  const std::string bs = "\"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d\"";
  const struct {
    std::string written;
    std::string expected;
  } cases[] = {
      {credentials_to_json({"ann", "p\"w\\1"}), R"({"handle":"ann","password":"p\"w\\1"})"},
      {delivery_ack_to_json({{a, b}}), "{\"batches\":[" + as + "," + bs + "]}"},
      {delivery_ack_to_json({}), R"({"batches":[]})"},
      {contact_request_to_json({a, ""}), "{\"user_id\":" + as + ",\"greeting\":\"\"}"},
      {group_code_to_json({b}), "{\"code\":" + bs + "}"},
      {contact_response_to_json({true, a}), "{\"accept\":true,\"request_id\":" + as + "}"},
      {contact_response_to_json({false, std::nullopt}), R"({"accept":false,"request_id":null})"},
      {bio_update_to_json({"line\nbreak"}), R"({"bio":"line\nbreak"})"},
      {receipts_setting_to_json({true}), R"({"enabled":true})"},
      {receipts_setting_to_json({false}), R"({"enabled":false})"},
      {conversation_request_to_json(conversation_request::Group{"T", {}}),
       R"({"kind":"group","title":"T","contact_ids":[]})"},
  };
  // EXPECT_EQ does not stop the loop, so one run shows all the bodies that differ.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace pelnix::records
