/*
 * Checks the generic JSON value by parsing text, looking at the result and writing it back. The
 * first test runs a public suite of files when its folder is found; the others use literals to fix
 * member order, the class of numbers, the written form, escapes and the nesting limit. Much is
 * compared as written text, so one wrong byte in the writer fails a test even when the value is
 * right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/json/json.hpp"
#include "tests/unit/json/test_suite_files.hpp"

namespace pelnix::json {
namespace {

// A view onto the string's own storage, not a copy, so the string must outlive the span. The cast
// only changes the element type, as the byte overload of the parser wants unsigned bytes.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every y_ file must read and every n_ file must fail, given as text and as bytes; a value that
// reads must also survive being written and read again.
TEST(JsonTestSuite, AcceptsAndRefusesAsTheSuiteSays) {
  const auto dir = testing::json_test_suite_dir();
  if (dir.empty()) GTEST_SKIP() << testing::kJsonTestSuiteMissing;
  int accepted = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const char kind = name[0];
    // The first letter of the file name gives the expected outcome. Files with another letter have
    // no fixed answer and are passed over.
    if (kind != 'y' && kind != 'n') continue;
    const std::string content = testing::read_file(entry.path());
    const auto as_text = parse_json_value(std::string_view(content));
    const auto as_bytes_result = parse_json_value(as_bytes(content));
    if (kind == 'y') {
      // The macro evaluates the streamed part only when the check fails, which is why error() may
      // be called here: on success there is no error to read.
      EXPECT_TRUE(as_text.has_value()) << name << ": " << as_text.error().message();
      EXPECT_TRUE(as_bytes_result.has_value()) << name;
      if (as_text) {
        const std::string written = write_json_value(*as_text);
        auto again = parse_json_value(std::string_view(written));
        ASSERT_TRUE(again.has_value()) << name << ": " << written;
        // Compares text with text: once written, a value must come out the same after another
        // round. Comparing with the file's content would fail on spacing and key order alone.
        EXPECT_EQ(write_json_value(*again), written) << name;
        ++accepted;
      }
    } else {
      EXPECT_FALSE(as_text.has_value()) << name;
      EXPECT_FALSE(as_bytes_result.has_value()) << name;
      ++refused;
    }
  }
  // Minimum counts, so that an empty or half-copied folder cannot pass by having nothing to check.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
}

TEST(GenericValue, ObjectsHoldMembersInNameOrderAndKeepTheLaterOfTwo) {
  auto v = parse_json_value(std::string_view(R"({"b":1,"a":2,"c":{"z":1,"y":2},"a":3})"));
  ASSERT_TRUE(v) << v.error().message();
  // The second "a" wins, so 2 is gone and 3 stays, and the inner object is sorted by the same rule
  // as the outer one.
  EXPECT_EQ(write_json_value(*v), R"({"a":3,"b":1,"c":{"y":2,"z":1}})");
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(*v->find("a")->as_unsigned(), 3u);
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(GenericValue, LargeObjectsAreOrderedToo) {
  // Past 16 members another sort serves; the rule is the same.
  std::string text = "{";
  // 31 members over 20 names: i runs down from 30, so k0 to k10 come twice, and the later one has
  // the smaller number. k15 is given once, as 15.
  for (int i = 30; i >= 0; --i)
    text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  // Turns the comma left after the last member into the closing brace.
  text.back() = '}';
  auto v = parse_json_value(std::string_view(text));
  ASSERT_TRUE(v) << v.error().message();
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 20u);
  // Strictly less, so this proves both the order and that no name is left twice. Names compare as
  // text: k10 comes before k2.
  for (std::size_t i = 1; i < o.size(); ++i) EXPECT_LT(o[i - 1].name, o[i].name);
  EXPECT_EQ(*v->find("k5")->as_unsigned(), 5u);  // given as 25, then 5
  EXPECT_EQ(*v->find("k15")->as_unsigned(), 15u);
}

TEST(GenericValue, NumbersKeepTheirClass) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  // An integer without a sign is Unsigned up to 2^64 - 1, a negative one Signed down to -2^63, and
  // one step past either end becomes a Double. A fraction or exponent gives a Double even when the
  // value is whole, as in 1e2.
  const Case cases[] = {
      {"0", Value::Kind::Unsigned},
      {"18446744073709551615", Value::Kind::Unsigned},
      {"18446744073709551616", Value::Kind::Double},
      {"-1", Value::Kind::Signed},
      {"-9223372036854775808", Value::Kind::Signed},
      {"-9223372036854775809", Value::Kind::Double},
      {"-0", Value::Kind::Double},
      {"1.0", Value::Kind::Double},
      {"1e2", Value::Kind::Double},
  };
  for (const auto& c : cases) {
    auto v = parse_json_value(std::string_view(c.text));
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // "-0" is a Double because an integer cannot hold the sign of zero. The sign is checked with
  // signbit, as -0.0 == 0.0 would hold either way.
  auto neg_zero = parse_json_value(std::string_view("-0"));
  EXPECT_TRUE(std::signbit(*neg_zero->as_double()));
  EXPECT_EQ(*parse_json_value(std::string_view("-9223372036854775808"))->as_signed(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(GenericValue, WritesCompactly) {
  Object o;
  o.insert_or_assign("b", Value(true));
  // JSON has no NaN or infinity, so both are written as null. "b" goes in before "a" to show that
  // the output follows the names and not the order of insertion.
  o.insert_or_assign("a", Value(std::numeric_limits<double>::quiet_NaN()));
  Array list{Value(nullptr),
             Value(-5),
             Value(7u),
             Value(1.5),
             Value(100.0),
             Value(-0.0),
             Value(1e100),
             Value(std::numeric_limits<double>::infinity()),
             Value("x\ny\"/é\x1f")};
  o.insert_or_assign("c", Value(std::move(list)));
  EXPECT_EQ(write_json_value(Value(std::move(o))),
            R"({"a":null,"b":true,"c":[null,-5,7,1.5,100.0,-0.0,1e100,null,"x\ny\"/é\u001f"]})");
}

// Shortest digits; a plain decimal below 1e16 and down to 1e-5, an exponent beyond.
TEST(GenericValue, DoublesTakeTheirShortestForm) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal itself rounds to the
  // even neighbour, hence the 2 at the end of its text.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {8.31528800980165e19, "8.31528800980165e19"},
      {-1.2345678901234567e20, "-1.2345678901234567e20"},
      {4.99e21, "4.99e21"},
      {1e21, "1e21"},
      {1e100, "1e100"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {1.5e-5, "0.000015"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(write_json_value(Value(d)), text) << text;
}

TEST(GenericValue, DoublesRoundTrip) {
  // Exact equality is meant: the shortest digits must still lead back to the same double, at the
  // smallest and largest values too.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789.125, 1e21, 1e-7}) {
    const std::string text = write_json_value(Value(d));
    auto back = parse_json_value(std::string_view(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back->as_double(), d) << text;
  }
  // Below the smallest double a number reads as zero; above the largest it is refused.
  EXPECT_EQ(*parse_json_value(std::string_view("1e-400"))->as_double(), 0.0);
  EXPECT_EQ(parse_json_value(std::string_view("1e400")).error().message(),
            "number out of range at line 1 column 5");
  // The text has 402 characters, a minus, a one and 400 zeros, and the error points at the last of
  // them. It overflows without any exponent.
  EXPECT_EQ(parse_json_value(std::string_view("-1" + std::string(400, '0'))).error().message(),
            "number out of range at line 1 column 402");
}

TEST(GenericValue, StringsAreDecoded) {
  auto v = parse_json_value(
      std::string_view(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\uD83D\uDE00", "\u0000"])"));
  ASSERT_TRUE(v) << v.error().message();
  const Array& a = *v->as_array();
  EXPECT_EQ(*a[0].as_string(), "a\"\\/\b\f\n\r\t");
  // The pair D83D DE00 joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // is the four bytes F0 9F 98 80 in UTF-8.
  EXPECT_EQ(*a[1].as_string(), "é\xF0\x9F\x98\x80");
  // Built with a count, since the literal "\0" would make an empty string.
  EXPECT_EQ(*a[2].as_string(), std::string(1, '\0'));
}

TEST(GenericValue, NestingLimitIs127Levels) {
  EXPECT_TRUE(parse_json_value(std::string(127, '[') + std::string(127, ']')));
  auto deep = parse_json_value(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  // These brackets are never closed, yet the error is the limit at column 128 and not the missing
  // end: the parser stops at the 128th level without looking further.
  auto objects = parse_json_value(std::string_view(std::string(200, '[')));
  EXPECT_EQ(objects.error().message(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace pelnix::json
