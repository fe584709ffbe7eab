/*
 * Checks that user, attachment, attachment kind and AI provider records parse from JSON and are
 * written back as the fixtures expect. Each reader turns a fixture case into an Outcome by handing
 * the parse result and the matching serialiser to outcome_of, and the Fixtures test passes the
 * readers by name to the shared runner. The other tests pin exact values and messages: buffered
 * content, bytes that are not UTF-8, and the text of each kind.
 */
#include "core/records/users.hpp"

#include <gtest/gtest.h>

#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

Outcome read_user(const FixtureCase& c) {
  // parse_user has a text entry (the transfer listing) and a byte entry (the user lookup).
  auto user =
      c.input == Input::Bytes ? parse_user(test::bytes_of(c.input_text)) : parse_user(c.input_text);
  return test::outcome_of(user, user_to_json);
}

Outcome read_attachment(const FixtureCase& c) {
  return test::outcome_of(json::parse<Attachment>(c.input_text), attachment_to_json);
}

Outcome read_attachment_kind(const FixtureCase& c) {
  // A kind is read here from a page value, so a case with another input ends as an error before
  // page_value_of is called.
  if (!test::input_is(c, Input::Page)) return std::unexpected("");
  return test::outcome_of(attachment_kind_from_json(test::page_value_of(c)),
                          attachment_kind_to_json);
}

Outcome read_ai_provider(const FixtureCase& c) {
  if (!test::input_is(c, Input::Page)) return std::unexpected("");
  return test::outcome_of(ai_provider_from_json(test::page_value_of(c)), ai_provider_to_json);
}

TEST(UserRecords, Fixtures) {
  test::run_fixture_family("users", {
                                        {"user", read_user},
                                        {"attachment", read_attachment},
                                        {"attachment_kind", read_attachment_kind},
                                        {"ai_provider", read_ai_provider},
                                    });
}

TEST(UserRecords, InsideBufferedContentAKindMayCarryAnEmptyObject) {
  // A stored transfer reads its attachment from buffered content, where {"folder":{}} names the
  // variant and a null kind is a type fault rather than a syntax one.
  json::TextReader reader(std::string_view(
      R"({"id":"d4c3b2a1-0f9e-4d8c-9b7a-6f5e4d3c2b1a","name":"a","kind":{"folder":{}},"size":1,"sha256":"x"})"));
  json::Value content;
  ASSERT_TRUE(reader.read_value(content, false));
  auto a = json::from_buffered<Attachment>(content);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->kind, AttachmentKind::Folder);

  // Null is well-formed JSON, so the failure comes from the type check. The exact comparison also
  // shows that the message carries no line or column.
  auto kind = json::from_buffered<AttachmentKind>(json::Value(nullptr));
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(), "invalid type: null, expected string or map");
}

TEST(UserRecords, BytesMustBeUtf8) {
  // The byte 0xff cannot occur in UTF-8. The JSON around it is well formed, so the encoding is the
  // fault being tested.
  const std::string body = "{\"id\":\"0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a\",\"handle\":\"\xff\"}";
  auto user = parse_user(test::bytes_of(body));
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(user.error().message().starts_with("invalid unicode code point at line 1"))
      << user.error().message();
}

TEST(UserRecords, KindTextsAreWhatTheHistoryQueriesCompare) {
  EXPECT_EQ(attachment_kind_text(AttachmentKind::File), "file");
  EXPECT_EQ(attachment_kind_text(AttachmentKind::Folder), "folder");
}

}  // namespace
}  // namespace pelnix::records
