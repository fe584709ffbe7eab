#pragma once

// A fixture reader made of a record reader and a writer: the case's input goes to the reader in
// the form it takes (a page value read with parse_json_value first, as the command channel does,
// or JSON text given as text or bytes), and the record read comes back through the writer.

#include <span>
#include <string_view>
#include <type_traits>

#include "core/json/record.hpp"
#include "tests/unit/records/record_cases.hpp"

namespace pelnix::test {

template <class Read, class Write>
FixtureReader case_reader(Read read, Write write) {
  return [read, write](const FixtureCase& c) -> Outcome {
    using Input = FixtureCase::Input;
    if constexpr (std::is_invocable_v<Read, const json::Value&>) {
      if (!input_is(c, Input::Page)) return std::unexpected("");
      return outcome_of(read(page_value_of(c)), write);
    } else {
      if constexpr (std::is_invocable_v<Read, std::span<const std::uint8_t>>) {
        if (c.input == Input::Bytes) return outcome_of(read(bytes_of(c.input_text)), write);
      }
      if (!input_is(c, Input::Text)) return std::unexpected("");
      return outcome_of(read(std::string_view(c.input_text)), write);
    }
  };
}

// The values of records that are only ever written, built by the framework's reader so that
// their writers can be checked against golden texts.
template <class T>
Result<T> parse_record(std::string_view text) {
  return json::parse<T>(text);
}

// A writer's golden text: the fixture's text read into the record, which `write` must give back.
template <class T, class Write>
FixtureReader golden_writer(Write write) {
  return case_reader(parse_record<T>, write);
}

// The framework's own writing, for records read in a test that have no writer of their own.
inline constexpr auto framework_writer = [](const auto& value) -> Outcome {
  return json::to_json(value);
};

}  // namespace pelnix::test
