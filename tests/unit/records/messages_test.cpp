#include "core/records/messages.hpp"

#include <gtest/gtest.h>

#include "core/json/uuid_text.hpp"
#include "core/records/sync_page_text.hpp"
#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

constexpr const char* kConversation = "5f6e7d8c-9b0a-4f1e-8d2c-3b4a5f6e7d8c";
constexpr const char* kEmptyDirectory =
    R"({"contacts":[],"conversations":[],"pending_contacts":[],"remarks":{},"avatars":{},"read_receipts":false})";

Outcome read_message(const FixtureCase& c) {
  if (!test::input_is(c, Input::Text)) return std::unexpected("");
  return test::outcome_of(message_from_json(c.input_text), message_to_json);
}

Outcome read_sync_page(const FixtureCase& c) {
  if (!test::input_is(c, Input::Bytes)) return std::unexpected("");
  return test::outcome_of(sync_page_from_json(test::bytes_of(c.input_text)),
                          test::written<SyncPage>);
}

TEST(MessageRecords, Fixtures) {
  test::run_fixture_family("messages", {{"message", read_message}, {"sync_page", read_sync_page}});
}

// The sync pass reads a page with its directory left as text and decodes that text on its own:
// every page of the fixtures reads the same way in two steps, and every page they refuse is
// refused (the pass answers any refusal as one invalid answer, so only the texts of faults
// inside the directory may differ).
TEST(MessageRecords, SyncPagesReadWithTheirDirectoryAsText) {
  int pages = 0;
  for (const FixtureCase& c : test::load_fixture_family("messages")) {
    if (c.reader != "sync_page" || !test::input_is(c, Input::Bytes)) continue;
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.title);
    ++pages;
    const auto bytes = test::bytes_of(c.input_text);
    Result<SyncPage> whole = sync_page_from_json(bytes);
    Result<SyncPage> parts = [&]() -> Result<SyncPage> {
      SyncPageText read = PELNIX_TRY(sync_page_text_from_json(bytes));
      const std::string_view text =
          std::string_view(c.input_text)
              .substr(read.directory.begin, read.directory.end - read.directory.begin);
      return SyncPage{PELNIX_TRY(directory_from_json(text)), std::move(read.messages),
                      std::move(read.recalls), read.server_time, read.delivery_batch};
    }();
    ASSERT_EQ(parts.has_value(), whole.has_value())
        << (whole ? parts.error().message() : whole.error().message());
    if (whole) {
      EXPECT_EQ(*parts, *whole);
    } else if (c.input_text.find("\"directory\"") == std::string::npos) {
      EXPECT_EQ(parts.error().message(), whole.error().message());
    }
  }
  EXPECT_GT(pages, 5);
}

// A page read with the directory's text of an earlier page expected reads exactly as one read
// without it, whether that text is there, differs, or is there with faults around it: the same
// records, the same place of the directory, the same fault.
TEST(MessageRecords, APageReadWithAnExpectedDirectoryReadsAsWithout) {
  std::vector<std::string> bodies;
  for (const FixtureCase& c : test::load_fixture_family("messages"))
    if (c.reader == "sync_page" && test::input_is(c, Input::Bytes)) bodies.push_back(c.input_text);
  const std::string directory = kEmptyDirectory;
  const std::string messages = R"(,"messages":[],"recalls":[])";
  bodies.insert(bodies.end(),
                {
                    "{\"directory\":" + directory + messages + "}",
                    "{\"directory\":" + directory + "}" + messages + "}",
                    "{\"directory\":" + directory + "x" + messages + "}",
                    "{\"directory\":" + directory + messages,
                    "{\"directory\":" + directory,
                    "{\"directory\":" + directory.substr(0, 40),
                    "{\"directory\":" + directory + messages + "} ,",
                    "{\"directory\":" + directory + ",\"directory\":" + directory + messages + "}",
                });
  auto outcome = [](const std::string& body, std::string_view expected,
                    std::size_t known_at = std::string_view::npos) -> std::string {
    auto read = sync_page_text_from_json(test::bytes_of(body), expected, known_at);
    if (!read) return "fault: " + read.error().message();
    const std::string_view text = std::string_view(body).substr(
        read->directory.begin, read->directory.end - read->directory.begin);
    std::string out = std::string(text) + "|" + std::to_string(read->server_time.value_or(-1)) +
                      "|" + (read->delivery_batch ? read->delivery_batch->to_string() : "none");
    for (const Message& m : read->messages) out += "|" + message_to_json(m);
    for (const MessageRecall& r : read->recalls)
      out += "|" + std::to_string(r.seq) + ">" + std::to_string(r.message_seq);
    return out;
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const std::string plain = outcome(body, {});
    for (std::string_view expected :
         {std::string_view(directory), std::string_view(R"({"contacts":[]})"),
          std::string_view("{}"), std::string_view("[]"), std::string_view(R"("a")"),
          std::string_view("null")}) {
      EXPECT_EQ(outcome(body, expected), plain) << expected;
      // Known to be there where a page holds it, or known at a place where no value starts:
      // read as without.
      const std::string_view key = "{\"directory\":";
      const std::size_t value_at = key.size();
      if (body.starts_with(key) && std::string_view(body).substr(value_at).starts_with(expected)) {
        EXPECT_EQ(outcome(body, expected, value_at), plain) << expected;
      }
      EXPECT_EQ(outcome(body, expected, 0), plain) << expected;
      EXPECT_EQ(outcome(body, expected, body.size()), plain) << expected;
    }
  }
}

Message message(std::int64_t seq) {
  Message m;
  m.seq = seq;
  m.conversation_id = *json::parse_uuid_text(kConversation);
  m.sender = *parse_user(R"({"id":"0b5e2c1a-7d3f-4e8a-9c6b-1f2e3d4c5b6a","handle":"ann"})");
  m.created_at = 100 + seq;
  m.text = "m" + std::to_string(seq);
  return m;
}

TEST(MessageRecords, RepliesOfSyncPageAndQuote) {
  SyncState state;
  EXPECT_EQ(encode_sync_reply(state),
            std::string(R"({"directory":)") + kEmptyDirectory +
                R"(,"recalled":[],"server_now":0,"last_seq":0,"latest_ai_seq":0})");
  state.recalled = {3, 9};
  state.server_now = -5;
  state.last_seq = 12;
  state.latest_ai_seq = 11;
  EXPECT_EQ(encode_sync_reply(state),
            std::string(R"({"directory":)") + kEmptyDirectory +
                R"(,"recalled":[3,9],"server_now":-5,"last_seq":12,"latest_ai_seq":11})");

  // The reply in its two parts reads as the whole state with the head's revision after it;
  // a page that holds the revision gets both members of the head as null.
  const std::string head = encode_sync_head(state.directory, state.recalled);
  const std::string whole = encode_sync_reply(state);
  EXPECT_EQ(encode_sync_reply(head, -5, 12, 11, 7),
            whole.substr(0, whole.size() - 1) + R"(,"revision":7})");
  EXPECT_EQ(encode_sync_reply(kUnchangedSyncHead, -5, 12, 11, 7),
            R"({"directory":null,"recalled":null,"server_now":-5,"last_seq":12,)"
            R"("latest_ai_seq":11,"revision":7})");

  EXPECT_EQ(encode_page_reply(Page{}), R"({"items":[],"has_more":false})");
  const Page page{{message(2), message(1)}, true};
  EXPECT_EQ(encode_page_reply(page), R"({"items":[)" + message_to_json(message(2)) + "," +
                                         message_to_json(message(1)) + R"(],"has_more":true})");

  EXPECT_EQ(encode_quoted_message_reply(std::nullopt), "null");
  EXPECT_EQ(encode_quoted_message_reply(message(4)), message_to_json(message(4)));
}

TEST(MessageRecords, CollectMessagesKeepsRowOrderOrFailsWithTheFirstBadPayload) {
  const std::vector<std::string> good = {message_to_json(message(3)), message_to_json(message(1)),
                                         message_to_json(message(2))};
  auto all = collect_messages(good);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (std::vector<Message>{message(3), message(1), message(2)}));

  EXPECT_TRUE(collect_messages(std::vector<std::string>{})->empty());

  // The third payload is broken, and so is the fourth: the third's error is the page's.
  const std::vector<std::string> broken = {good[0], good[1], R"({"seq":1})", "not json"};
  auto page = collect_messages(broken);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "missing field `conversation_id` at line 1 column 9");
}

TEST(MessageRecords, WrittenPayloadReadsBackUnchanged) {
  Message m = message(7);
  m.attachment =
      Attachment{m.conversation_id, "a b.zip", AttachmentKind::Folder, 18446744073709551615u, "ff"};
  m.ai_provider = AiProvider::Grok;
  m.reply_to = -1;
  m.recalled = true;
  auto back = message_from_json(message_to_json(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace pelnix::records
