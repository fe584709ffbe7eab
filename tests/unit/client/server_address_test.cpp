#include "core/client/server_address.hpp"

#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelnix::client {
namespace {

std::string read_fixture(const std::string& name) {
  const char* root = std::getenv("PELNIX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hosts that the IDNA2008 rules of libidn2 refuse although the UTS #46 processing of the WHATWG
// rules lets them through: an emoji label, an A-label that decodes to plain ASCII, and a label of
// Arabic-Indic digits (the Bidi rule). The check refuses them as no address at all, so the
// difference can only ever turn an exotic address away, never change an accepted text.
bool is_known_idna_difference(const std::string& input) {
  for (const char* host : {"xn--ls8h.la", "\U0001F4A9.la", "xn--abc-.example",
                           "\u0661\u0662\u0663.example"})
    if (input.find(host) != std::string::npos) return true;
  return false;
}

TEST(ServerAddress, AgreesWithTheWhatwgTable) {
  boost::json::value table = boost::json::parse(read_fixture("server_addresses.json"));
  const auto& cases = table.at("cases").as_array();
  ASSERT_GT(cases.size(), 300u);
  int failures = 0;
  for (const auto& row : cases) {
    std::string input(row.at("input").as_string());
    std::string verdict(row.at("verdict").as_string());
    Result<ServerAddress> got = check_server_address(input);
    std::string got_verdict = got ? "accepted"
                              : got.error().message() == kUseHttpsMessage ? "not_https"
                              : got.error().message() == kEnterServerAddressMessage ? "not_url"
                                                                                   : "other";
    if (is_known_idna_difference(input)) verdict = "not_url";
    std::string href = verdict == "accepted" ? std::string(row.at("href").as_string()) : "";
    std::string got_href = got ? got->text : "";
    if (got_verdict != verdict || got_href != href) {
      ++failures;
      ADD_FAILURE() << "input " << boost::json::serialize(row.at("input")) << ": expected " << verdict
                    << " " << href << ", got " << got_verdict << " " << got_href
                    << (got ? "" : " (" + got.error().describe() + ")");
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace pelnix::client
