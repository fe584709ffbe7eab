#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelnix {
struct Uuid;
}

namespace pelnix::json {

class Value;

// Appends compact JSON to one growing text. Commas are placed by the writer: a value or key
// after another one in the same array or object gets its comma first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { separate(), out_ += "null"; }
  void boolean(bool b) { separate(), out_ += b ? "true" : "false"; }
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  // Shortest text that reads back as the same double; NaN and the infinities as null.
  void number(double d);
  void string(std::string_view s);
  void uuid(const Uuid& id);
  void value(const Value& v);

  void begin_object() { separate(), out_ += '{', comma_ = false; }
  void end_object() { out_ += '}', comma_ = true; }
  void begin_array() { separate(), out_ += '[', comma_ = false; }
  void end_array() { out_ += ']', comma_ = true; }
  // A member name; the next value is its value.
  void key(std::string_view name);
  // A member name already written as a JSON string followed by a colon.
  void raw_key(std::string_view quoted_name_and_colon) {
    separate(), out_ += quoted_name_and_colon, comma_ = false;
  }

  // A writer that cannot write a value (a path that is not valid UTF-8) records why; the first
  // reason is kept and the output is then not to be used.
  void fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  std::string& out() { return out_; }

 private:
  void separate() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;
  std::string error_;
};

// The JSON string form of `s`: quotation marks and the escapes of the compact writer.
void append_quoted(std::string& out, std::string_view s);
// The shortest digits that read back as `d`, always with a decimal point or an exponent
// (1.0, -0.0, 0.00001, 1e16, 1e-6); used for writing and for describing a found double in error
// texts.
void append_double(std::string& out, double d);

}  // namespace pelnix::json
