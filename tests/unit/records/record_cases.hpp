#pragma once

// Helpers for the readers of the fixture tables: the input of a case in the form its reader
// takes, and a reader's result as the case's outcome.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/util/error.hpp"
#include "tests/unit/records/fixtures.hpp"

namespace pelnix::test {

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The case's input read as the page would send it.
inline json::Value page_value_of(const FixtureCase& c) {
  auto v = json::parse_json_value(c.input_text);
  EXPECT_TRUE(v.has_value()) << "the fixture's page value is no JSON: " << v.error().message();
  return v ? std::move(*v) : json::Value();
}

template <class T, class Write>
Outcome outcome_of(const Result<T>& r, Write write) {
  if (!r) return std::unexpected(r.error().message());
  return write(*r);
}

template <class T>
std::string written(const T& value) {
  return json::to_json(value);
}

// A record read by the framework's own entry for the case's context, and written back by its
// descriptor: for records that have no named reader of their own in that context.
template <class T>
Outcome read_in_context(const FixtureCase& c) {
  switch (c.input) {
    case FixtureCase::Input::Text:
      return outcome_of(json::parse<T>(c.input_text), written<T>);
    case FixtureCase::Input::Bytes:
      return outcome_of(json::parse<T>(bytes_of(c.input_text)), written<T>);
    case FixtureCase::Input::Page:
      return outcome_of(json::from_page_value<T>(page_value_of(c)), written<T>);
    default:
      break;
  }
  ADD_FAILURE() << "no such input for this reader";
  return std::unexpected("");
}

// Fails the case unless its input is of the kind that its reader takes.
inline bool input_is(const FixtureCase& c, FixtureCase::Input kind) {
  EXPECT_EQ(c.input, kind) << "this reader takes another kind of input";
  return c.input == kind;
}

}  // namespace pelnix::test
