/*
 * Pins the reader's exact fault texts and its behaviour at the limits of syntax, depth, integer
 * range and UUID spelling. Small helpers turn a read into one string, either ok or the fault, so
 * that tables of inputs can be compared by plain equality. Generic values go through
 * parse_json_value and records through parse<T>; the two differ on depth, because nesting under a
 * key the record does not know may go past the limit that stops a generic value. The member_text
 * and parse_uuid_text functions are called directly, as their results need no such conversion.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/uuid_text.hpp"
#include "tests/unit/json/sample_records.hpp"

namespace pelnix::json {
namespace {

using namespace pelnix::sample;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The line stays in the text; the column is checked only where it is pinned.
std::string without_column(std::string s) {
  static const std::regex column(" column [1-9][0-9]*$");
  return std::regex_replace(s, column, "");
}

// Success gives a bare ok, so an input that is accepted by mistake shows up as a mismatch with the
// expected fault.
std::string value_fault(std::string_view text) {
  auto v = parse_json_value(text);
  return v ? "ok" : without_column(v.error().message());
}

TEST(SyntaxFaults, EachHasItsText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r", "EOF while parsing a value at line 1"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[1", "EOF while parsing a list at line 1"},
      {"[1,", "EOF while parsing a value at line 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1"},
      {R"({"a")", "EOF while parsing an object at line 1"},
      {R"("abc)", "EOF while parsing a string at line 1"},
      {R"("\u12)", "EOF while parsing a string at line 1"},
      {R"({"a" 1})", "expected `:` at line 1"},
      {"[1 2]", "expected `,` or `]` at line 1"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1"},
      {"[tru]", "expected ident at line 1"},
      {"nulL", "expected ident at line 1"},
      {"[x]", "expected value at line 1"},
      {"NaN", "expected value at line 1"},
      {"Infinity", "expected value at line 1"},
      {"+1", "expected value at line 1"},
      {".5", "expected value at line 1"},
      {"{1:2}", "key must be a string at line 1"},
      {"{'a':2}", "key must be a string at line 1"},
      {R"("\x")", "invalid escape at line 1"},
      {R"("\u12G4")", "invalid escape at line 1"},
      {"-", "EOF while parsing a value at line 1"},
      {"-a", "invalid number at line 1"},
      {"01", "invalid number at line 1"},
      {"-01", "invalid number at line 1"},
      {"1.e3", "invalid number at line 1"},
      {"[1e]", "invalid number at line 1"},
      {"1e400", "number out of range at line 1"},
      {"\"\xff\"", "invalid unicode code point at line 1"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1"},
      {"[1,2,]", "trailing comma at line 1"},
      {R"({"a":1,})", "trailing comma at line 1"},
      {"1 2", "trailing characters at line 1"},
      {"{}x", "trailing characters at line 1"},
      {"[\n1,\n2\n,]", "trailing comma at line 4"},
      {"[\"a\",\n\"b\"\n\"c\"]", "expected `,` or `]` at line 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_fault(c.input), c.expected) << "input: " << c.input;
}

// The record is written back on success, so a case checks the values that were read and not just
// that the text was accepted.
template <class T>
std::string record_outcome(std::string_view text) {
  auto r = parse<T>(text);
  return r ? "ok " + to_json(*r) : without_column(r.error().message());
}

// The number is pasted in unquoted, so spellings such as 1e2 or -0 reach the reader unchanged. The
// seq key must stay first, because the integer test picks the record type by that prefix.
std::string with_seq(std::string seq) {
  return R"({"seq":)" + seq + R"(,"sender":{"id":")" + kId + R"(","handle":"a"}})";
}
std::string with_size(std::string size) {
  return std::string(R"({"id":")") + kId + R"(","name":"n","kind":"file","size":)" + size +
         R"(,"sha256":""})";
}

TEST(RecordEdgeCases, EmptyTextAndSkippedValues) {
  EXPECT_EQ(parse<User>("").error().message(), "EOF while parsing a value at line 1 column 0");
  // An unknown key's value is skipped at 5000 levels deep, and the keys after it are still read.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(record_outcome<User>(std::string(R"({"x":)") + deep + R"(,"id":")" + kId +
                                 R"(","handle":"a"})"),
            std::string(R"(ok {"id":")") + kId + R"(","handle":"a"})");
  // The same shape read as a generic value is refused at 500 levels.
  EXPECT_EQ(value_fault(R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}"),
            "recursion limit exceeded at line 1");
  // Skipped values are still checked for syntax. The id "a" is no UUID, but x stands before it, so
  // the fault inside x is the one reported.
  EXPECT_EQ(record_outcome<User>(R"({"x":tru,"id":"a","handle":"a"})"), "expected ident at line 1");
  EXPECT_EQ(record_outcome<User>(R"({"x":[1,2,],"id":"a","handle":"a"})"),
            "trailing comma at line 1");
  EXPECT_EQ(record_outcome<User>(R"({"x":"\q","id":"a","handle":"a"})"),
            "invalid escape at line 1");
  // Every level that is read counts, the list around the values included.
  EXPECT_TRUE(parse<std::vector<Value>>("[" + std::string(126, '[') + std::string(127, ']')));
  // One level more than the case above: 1 + 126 brackets make 127 nested lists and pass, 1 + 127
  // make 128 and fail.
  EXPECT_EQ(record_outcome<std::vector<Value>>("[" + std::string(127, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1");
}

TEST(RecordEdgeCases, IntegersByRange) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A fraction, an exponent or a negative zero makes the number floating point, which an integer
  // field refuses even when the value is whole: 1e2 is reported as 100.0. An integer that merely
  // lies outside the field's range is an invalid value, not an invalid type. 1e999 fails earlier,
  // as a number.
  const Case cases[] = {
      {with_seq("-0"), "invalid type: floating point `-0.0`, expected i64 at line 1"},
      {with_seq("1.0"), "invalid type: floating point `1.0`, expected i64 at line 1"},
      {with_seq("1e2"), "invalid type: floating point `100.0`, expected i64 at line 1"},
      {with_seq("7.0"), "invalid type: floating point `7.0`, expected i64 at line 1"},
      {with_seq("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1"},
      {with_seq("\"1\""), "invalid type: string \"1\", expected i64 at line 1"},
      {with_seq("1e999"), "number out of range at line 1"},
      {with_size("-1"), "invalid value: integer `-1`, expected u64 at line 1"},
      {with_size("1.0"), "invalid type: floating point `1.0`, expected u64 at line 1"},
      {with_size("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1"},
      {with_size("-0"), "invalid type: floating point `-0.0`, expected u64 at line 1"},
      {with_size("true"), "invalid type: boolean `true`, expected u64 at line 1"},
  };
  for (const Case& c : cases) {
    const bool is_seq = c.input.starts_with(R"({"seq")");
    EXPECT_EQ(is_seq ? record_outcome<Message>(c.input) : record_outcome<Attachment>(c.input),
              c.expected)
        << c.input;
  }
  // The lowest i64 and the highest u64 are still accepted.
  EXPECT_TRUE(parse<Message>(with_seq("-9223372036854775808")));
  EXPECT_TRUE(parse<Attachment>(with_size("18446744073709551615")));
  // One above the u64 maximum no longer fits an integer, so it is reported as a rounded floating
  // point number.
  EXPECT_EQ(record_outcome<Attachment>(with_size("18446744073709551616")),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1");
}

TEST(MemberText, TheValueAsSpeltOrNone) {
  const struct {
    const char* text;
    std::optional<std::string_view> expected;
  } cases[] = {
      {R"({"directory":{"a": [1, 2] },"messages":[]})", R"({"a": [1, 2] })"},
      {R"( { "messages" : [ {"directory":1} ] , "directory" :	"x\u0041" } )", R"("x\u0041")"},
      {R"({"direc\u0074ory":null})", "null"},
      {R"({"directory":{"nested":{"directory":2}}})", R"({"nested":{"directory":2}})"},
      {R"({"messages":[]})", std::nullopt},
      {R"({"directory":{"a":1})", std::nullopt},     // the object never closes
      {R"({"directory":{"a":1}} x)", std::nullopt},  // trailing characters
      {R"({"directory":{"a":tru}})", std::nullopt},  // the value is no JSON
      {R"([{"directory":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(member_text(c.text, "directory"), c.expected) << c.text;
}

TEST(UuidText, FourFormsReadAsOneAndWriteLowerCase) {
  // Case, braces, the urn:uuid: prefix and missing hyphens make no difference to the value, and
  // the writer gives back one spelling whatever was read.
  const std::string forms[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
  };
  for (const std::string& f : forms) {
    auto id = parse<Uuid>("\"" + f + "\"");
    ASSERT_TRUE(id) << f << ": " << id.error().message();
    EXPECT_EQ(to_json(*id), std::string("\"") + kId + "\"") << f;
  }
}

TEST(UuidText, FaultsAfterThePrefix) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Positions count from 0 at the start of the input, with an opening brace included: the bad last
  // digit is at 35 without a brace and at 36 with one. A character of several bytes is shown
  // whole. Groups are numbered from 0 too, and the first bad one is named: in 67e5504-410b1 the
  // second group is also wrong, but group 0 is reported.
  const Case cases[] = {
      {"abc", "invalid length: found 3"},
      {"", "invalid length: found 0"},
      {std::string(46, 'a'), "invalid length: found 46"},
      {std::string(33, 'a'), "invalid length: found 33"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cx", "invalid character: found `x` at 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cé}", "invalid character: found `é` at 36"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
  };
  for (const Case& c : cases) {
    std::string fault;
    EXPECT_FALSE(parse_uuid_text(c.input, &fault)) << c.input;
    EXPECT_EQ(fault, c.expected) << c.input;
  }
  // Through the record reader the bare fault gains a prefix and a position; column 5 is the
  // closing quote of the five-character text.
  EXPECT_EQ(parse<Uuid>(R"("abc")").error().message(),
            "UUID parsing failed: invalid length: found 3 at line 1 column 5");
  // A value that is no string fails on its type before any UUID parsing, and a page value has no
  // position to report.
  EXPECT_EQ(from_page_value<Uuid>(Value(5)).error().message(),
            "invalid type: integer `5`, expected a formatted UUID string");
}

TEST(UuidText, MapKeysInAnyFormCollapseToOneEntry) {
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // Keys are compared as UUIDs and not as text, so the two spellings are one key and the later
  // value, "two", replaces the first.
  auto c = parse<Conversation>(std::string(R"({"id":")") + kId + R"(","members":[],"remarks":{")" +
                               upper + R"(":"one",")" + kId + R"(":"two"}})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->remarks.size(), 1u);
  EXPECT_EQ(to_json(c->remarks), std::string(R"({")") + kId + R"(":"two"})");
  // A bad map key is a fault of the whole record; the entry is not dropped.
  EXPECT_EQ(record_outcome<Conversation>(std::string(R"({"id":")") + kId +
                                         R"(","members":[],"remarks":{"x":"y"}})"),
            "UUID parsing failed: invalid character: found `x` at 0 at line 1");
}

}  // namespace
}  // namespace pelnix::json
