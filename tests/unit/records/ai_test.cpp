/*
 * Checks the JSON that the AI records read and write. Most of it runs through the "ai" fixture
 * family, whose table maps a reader name to a function; for the golden_writer entries the
 * framework parses the text into the record first, and the writer under test must then give the
 * same text back. A second test ties the prepare reply to the context writer.
 */
#include "core/records/ai.hpp"

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "tests/unit/records/case_reader.hpp"

namespace pelnix::records {
namespace {

using test::case_reader;
using test::framework_writer;
using test::golden_writer;

TEST(AiRecords, Fixtures) {
  test::run_fixture_family(
      "ai",
      {
          {"selection", case_reader(selection_from_json, framework_writer)},
          {"ai_scope", case_reader(ai_scope_from_json, framework_writer)},
          {"pick_file_reply", golden_writer<std::optional<PickedFile>>(encode_ai_pick_file_reply)},
          {"prepare_reply", golden_writer<PreparedRequest>(encode_ai_prepare_reply)},
          {"ai_context", golden_writer<AiContext>(ai_context_to_json)},
          {"send_reply", golden_writer<AiReply>(encode_ai_send_reply)},
          {"test_connection_reply", golden_writer<ConnectionTest>(encode_ai_test_connection_reply)},
      });
}

// The snapshot the page reviews is the very text the provider receives as its input.
TEST(AiRecords, SnapshotIsTheProvidersContextText) {
  const AiContext context{"Sum up", {{"ada", "Lunch?"}}, {{"notes.md", "# Notes"}}};
  const PreparedRequest request{Uuid::new_v4(),
                                "https://api.x.ai/v1/responses",
                                {AiProvider::Grok, "g", "grok-3", std::nullopt},
                                context};
  const std::string reply = encode_ai_prepare_reply(request);
  // The id is random, so the reply is searched and not compared whole. The text sought holds the
  // context as a bare object, not as a quoted string, and the brace after it closes the reply,
  // which makes the snapshot its last member.
  EXPECT_NE(reply.find(R"("snapshot":)" + ai_context_to_json(context) + "}"), std::string::npos)
      << reply;
  EXPECT_EQ(context_message_to_json(context.messages[0]), R"({"sender":"ada","text":"Lunch?"})");
  EXPECT_EQ(context_file_to_json(context.files[0]), R"({"name":"notes.md","text":"# Notes"})");
}

}  // namespace
}  // namespace pelnix::records
