#pragma once

// The table of tests/fixtures/server_addresses.json (tools/server-address-table/generate.mjs):
// what Node's WHATWG URL parser makes of a few hundred server addresses ("cases") and of routes
// joined onto a few of them ("joins"). The URL parser's tests (tests/unit/http) and the server
// address check's (tests/unit/client) both read it.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace pelnix::http::testing {

inline json::Value read_server_address_table() {
  const char* root = std::getenv("PELNIX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/server_addresses.json",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Result<json::Value> table = json::parse_json_value(text.str());
  if (!table) throw std::runtime_error("server_addresses.json: " + table.error().describe());
  return *table;
}

// The string under `key` of a row, or "" when there is none.
inline std::string text_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : "";
}

}  // namespace pelnix::http::testing
