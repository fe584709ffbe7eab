/*
 * Checks join_absolute_path against hrefs recorded from a WHATWG parser, and that it refuses
 * routes which could leave the base's host.
 */
#include "core/http/whatwg_url.hpp"

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "tests/unit/http/server_address_table.hpp"

namespace pelnix::http::whatwg {
namespace {

using http::testing::read_server_address_table;
using http::testing::text_of;

TEST(WhatwgUrl, JoinsRoutesAsTheWhatwgTableDoes) {
  json::Value table = read_server_address_table();
  const json::Array& joins = *table.find("joins")->as_array();
  // An empty table would let the loop pass with nothing checked.
  ASSERT_FALSE(joins.empty());
  for (const json::Value& row : joins) {
    Result<Url> base = parse_url(text_of(row, "base"));
    ASSERT_TRUE(base) << text_of(row, "base");
    Result<Url> joined = join_absolute_path(*base, text_of(row, "route"));
    ASSERT_TRUE(joined) << text_of(row, "route");
    EXPECT_EQ(joined->href(), text_of(row, "href"))
        << json::write_json_value(text_of(row, "route"));
  }
}

TEST(WhatwgUrl, RoutesThatAreNoAbsolutePathDoNotJoin) {
  Result<Url> base = parse_url("https://chat.example.com/");
  ASSERT_TRUE(base);
  // Two leading slashes start a new host, and in https URLs a backslash counts as a slash, so both
  // forms would replace chat.example.com.
  for (const char* route : {"v1/sync", "//evil.example/v1/", "\\\\evil.example/", "", "https://x/"})
    EXPECT_FALSE(join_absolute_path(*base, route)) << route;
}

}  // namespace
}  // namespace pelnix::http::whatwg
