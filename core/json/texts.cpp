/*
 * Builds the wording of the faults that the JSON readers report. Some functions turn what was met
 * into a short phrase such as a kind and its value, and the others set phrases, key names and
 * lists of names into whole messages. Nothing is kept between calls, as each returns a new string.
 * Numbers and quoted text go through append_double and append_quoted, so a message shows them as
 * written JSON would.
 */
#include "core/json/texts.hpp"

#include <charconv>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace pelnix::json {

namespace {

// Serves signed and unsigned integers alike, so a value above the int64 maximum keeps its digits.
// The longest 64-bit results, such as -9223372036854775808, take 20 characters, so to_chars cannot
// run out of room and its error code is not looked at.
std::string integer_text(auto i) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  std::string out = "integer `";
  out.append(buf, end);
  out += '`';
  return out;
}

std::string double_text(double d) {
  std::string out = "floating point `";
  append_double(out, d);
  out += '`';
  return out;
}

}  // namespace

// Escapes as in JSON, so a line break in the input shows as \n and the message stays on one line.
std::string found_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return integer_text(n.u);
    case Number::Kind::Signed:
      return integer_text(n.i);
    case Number::Kind::Double:
      break;
  }
  return double_text(n.d);
}

// The dereferences rely on kind() being the index of the alternative held: the accessor that
// matches the case cannot return null. Arrays and objects are named by kind alone, without their
// contents.
std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
      return integer_text(*v.as_unsigned());
    case Value::Kind::Signed:
      return integer_text(*v.as_signed());
    case Value::Kind::Double:
      return double_text(*v.as_double());
    case Value::Kind::String:
      return found_string(*v.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      break;
  }
  return "map";
}

// Keeps the order given and puts names between backticks unescaped. An empty list gives "nothing",
// so unknown_field for key x with no keys reads "unknown field `x`, expected nothing".
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else if (!names.empty()) {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out += ", ";
      quoted(names[i]);
    }
  } else {
    out += "nothing";
  }
  return out;
}

// The views are copied into strings because, before C++26, + does not join a std::string and a
// string_view.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// With n = 2 and the result of with_elements("struct Conversation", 4), this gives "invalid length
// 2, expected struct Conversation with 4 elements".
std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(n);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + '`';
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + '`';
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `";
  out += key;
  out += "`, expected ";
  out += name_list(keys);
  return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, expected ";
  out += name_list(variants);
  return out;
}

// The singular is for exactly 1; zero gives "0 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

}  // namespace pelnix::json
