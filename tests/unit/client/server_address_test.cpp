#include "core/client/server_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "tests/unit/http/server_address_table.hpp"

namespace pelnix::client {
namespace {

using http::testing::text_of;

// Hosts that the IDNA2008 rules of libidn2 refuse although the UTS #46 processing of the WHATWG
// rules lets them through: an emoji label, an A-label that decodes to plain ASCII, and a label of
// Arabic-Indic digits (the Bidi rule). The check refuses them as no address at all, so the
// difference can only ever turn an exotic address away, never change an accepted text.
bool is_known_idna_difference(const std::string& input) {
  for (const char* host :
       {"xn--ls8h.la", "\U0001F4A9.la", "xn--abc-.example", "\u0661\u0662\u0663.example"})
    if (input.find(host) != std::string::npos) return true;
  return false;
}

std::string verdict_of(const Result<ServerAddress>& got) {
  if (got) return "accepted";
  if (got.error().message() == kUseHttpsMessage) return "not_https";
  if (got.error().message() == kEnterServerAddressMessage) return "not_url";
  return "other: " + got.error().message();
}

// The table (tools/server-address-table/generate.mjs) holds what Node's WHATWG parser makes of
// a few hundred addresses; the accepted ones must come out as the very same text.
TEST(ServerAddress, AgreesWithTheWhatwgTable) {
  json::Value table = http::testing::read_server_address_table();
  const json::Array& cases = *table.find("cases")->as_array();
  ASSERT_GT(cases.size(), 300u);
  for (const json::Value& row : cases) {
    std::string input = text_of(row, "input");
    std::string verdict = is_known_idna_difference(input) ? "not_url" : text_of(row, "verdict");
    std::string href = verdict == "accepted" ? text_of(row, "href") : "";
    Result<ServerAddress> got = check_server_address(input);
    EXPECT_EQ(verdict_of(got), verdict) << "input " << json::write_json_value(input);
    if (got && verdict == "accepted") {
      EXPECT_EQ(got->text, href) << "input " << json::write_json_value(input);
      EXPECT_EQ(got->loopback, got->url.host == "127.0.0.1" || got->url.host == "[::1]");
    }
  }
}

TEST(ServerAddress, ANonUrlKeepsTheParserComplaintAsCause) {
  Result<ServerAddress> got = check_server_address("chat.example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kEnterServerAddressMessage);
  ASSERT_EQ(got.error().chain().size(), 2u);
  EXPECT_EQ(got.error().chain()[1], "relative URL without a base");
}

}  // namespace
}  // namespace pelnix::client
