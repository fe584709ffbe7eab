#pragma once

// The generic JSON value, with its reader and compact writer.
//
//   Result<Value> v = parse_json_value(body);      // bytes or text; whole-text rule; 127 levels
//   if (const Value* e = v->find("error"); e && e->as_string()) ...
//   std::string text = write_json_value(*v);       // compact; object members in name order

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/util/error.hpp"

namespace pelnix::json {

// Reads a whole JSON text (only white space may follow the value; at most 127 open levels).
// Strings must be valid UTF-8.
Result<Value> parse_json_value(std::span<const std::uint8_t> bytes);
Result<Value> parse_json_value(std::string_view bytes);

// Compact JSON text: no white space, object members in their held order, shortest round-trip
// doubles, NaN and infinities as null.
std::string write_json_value(const Value& value);
void write_json_value(const Value& value, std::string& out);

// Overwrites every string of `value` (object member names too) with zeros and empties it, for a
// value that held a secret and is about to go back to the heap.
void wipe_strings(Value& value);

}  // namespace pelnix::json
