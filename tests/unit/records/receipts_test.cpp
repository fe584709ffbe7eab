/*
 * Checks the receipt records in both directions: updates that arrive as page values, results that
 * arrive as bytes, and the replies written for them. The fixture table covers reading, and the
 * second test pins the exact text of single values.
 */
#include "core/records/receipts.hpp"

#include <gtest/gtest.h>

#include "tests/unit/records/record_cases.hpp"

namespace pelnix::records {
namespace {

using test::FixtureCase;
using test::Outcome;
using Input = FixtureCase::Input;

Outcome read_read_update(const FixtureCase& c) {
  if (!test::input_is(c, Input::Page)) return std::unexpected("");
  return test::outcome_of(read_update_from_json(test::page_value_of(c)), read_update_to_json);
}

// The object form as the reply that read_update gives for it; the list form as its numbers.
std::string describe(const ReadResult& result) {
  if (const auto* latest = std::get_if<read_result::Latest>(&result)) {
    return R"({"latest":)" + encode_read_update_reply(latest->receipt) + "}";
  }
  // std::get<1> throws unless the second alternative is held, so this line relies on the variant
  // having just these two forms. A third one needs its own branch above.
  return R"({"list":)" + json::to_json(std::get<1>(result)) + "}";
}

Outcome read_read_result(const FixtureCase& c) {
  if (!test::input_is(c, Input::Bytes)) return std::unexpected("");
  return test::outcome_of(parse_read_result(test::bytes_of(c.input_text)), describe);
}

TEST(ReceiptRecords, Fixtures) {
  test::run_fixture_family("receipts",
                           {{"read_update", read_read_update}, {"read_result", read_read_result}});
}

TEST(ReceiptRecords, Replies) {
  EXPECT_EQ(encode_read_update_reply(std::nullopt), "null");
  EXPECT_EQ(encode_read_update_reply(MessageReceipt{42, ReceiptStatus::Read}),
            R"({"seq":42,"status":"read"})");
  EXPECT_EQ(message_receipt_to_json({-1, ReceiptStatus::Delivered}),
            R"({"seq":-1,"status":"delivered"})");
  // The two unset members are treated differently: the first is written as null, while the last is
  // left out of the object altogether.
  EXPECT_EQ(read_update_to_json({std::nullopt, {42}, std::nullopt}),
            R"({"through":null,"sent":[42]})");
}

}  // namespace
}  // namespace pelnix::records
