/*
 * Offers whole-value reading and writing on top of TextReader and Writer, and wipes strings in
 * place. Both parse overloads meet in parse_whole, which turns the reader's fault text into the
 * error.
 */
#include "core/json/json.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::json {

namespace {

Result<Value> parse_whole(TextReader& reader) {
  Value v;
  // finish runs only after a good read, so an earlier fault is not replaced; `1 2` fails there.
  if (!reader.read_value(v, true) || !reader.finish()) return fail(reader.fault().text);
  return v;
}

}  // namespace

Result<Value> parse_json_value(std::span<const std::uint8_t> bytes) {
  TextReader reader(bytes);
  return parse_whole(reader);
}

Result<Value> parse_json_value(std::string_view bytes) {
  TextReader reader(bytes);
  return parse_whole(reader);
}

std::string write_json_value(const Value& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}

void write_json_value(const Value& value, std::string& out) {
  Writer(out).value(value);
}

void wipe_strings(Value& value) {
  if (std::string* text = value.as_string()) {
    secure_clear(*text);
  } else if (Array* items = value.as_array()) {
    for (Value& item : *items) wipe_strings(item);
  } else if (Object* members = value.as_object()) {
    for (Member& member : *members) {
      // Emptied names no longer stand in order, so the object cannot be searched afterwards.
      secure_clear(member.name);
      wipe_strings(member.value);
    }
  }
}

}  // namespace pelnix::json
