#pragma once

// Golden record fixtures (tests/fixtures/records/<family>/*.cases, format in the README there):
// each case names a reader, an input and the exact text written back or the exact error.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelnix::test {

struct FixtureCase {
  enum class Input { Text, Bytes, Page, Body, RawBody };

  std::string file;
  int line = 0;
  std::string title;
  std::string reader;
  std::vector<std::string> args;  // the words after the reader's name on its "@" line
  Input input = Input::Text;
  std::string input_text;
  bool expect_error = false;
  std::string expected;
};

// What a reader made of a case's input: the record written back, or the error text.
using Outcome = std::expected<std::string, std::string>;
using FixtureReader = std::function<Outcome(const FixtureCase&)>;

// Every case of one family's folder, in file and line order.
std::vector<FixtureCase> load_fixture_family(std::string_view family);

// Runs every case of the family through its reader and reports each mismatch as a test failure.
// A case whose reader is not in `readers` fails too, so no fixture is silently left out.
//
// An expected text may hold the placeholder <?> where the reader, not the record, decides the
// text (a column number, the digits of a found double). A placeholder fails the test; with
// PELNIX_BLESS_FIXTURES=1 in the environment it is filled in the fixture file from the actual
// text instead, provided everything around it matches.
void run_fixture_family(std::string_view family,
                        const std::map<std::string, FixtureReader>& readers);

}  // namespace pelnix::test
