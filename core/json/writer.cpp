/*
 * Appends JSON text straight to a string, without white space. Each Writer call for a value or key
 * first calls separate() and then adds its own text, while value() walks a whole Value tree by
 * calling those same methods. The two free functions for quoting and for doubles hold the
 * formatting rules and touch no Writer state, so they can be used alone.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "core/json/value.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::json {

namespace {

// Bytes that a JSON string cannot hold as they are.
constexpr bool needs_escape(unsigned char c) {
  // Takes an unsigned char on purpose: as a signed char, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters. They are copied through unchanged and not checked
  // for valid UTF-8.
  return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    // Copies the plain bytes before this one in one go. For a, line break, b: at i = 1 it appends
    // "a" and sets run to 2, and the append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// `d` must be finite: the parsing below counts on an 'e' in the text, which "inf" and "nan" lack.
// Writer::number filters these out before calling.
void append_double(std::string& out, double d) {
  // The shortest digits that read back as `d`, then laid out the way JSON writers commonly do:
  // plain decimals from 1e-5 up to below 1e16, an exponent beyond (1e16, 8.31528800980165e19,
  // 1e-7). Picking by length as to_chars does gives 83152880098016493568 for the second.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point after the first digit
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so "+03" would leave the exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // 1234.5 arrives as "1.2345e+03", which gives digits "12345", exponent 3 and point 4, and so
  // "1234.5" in the last branch.
  const int point = exponent + 1;  // digits before the decimal point
  // 1e15 has point 16 and stays plain, 1e16 has 17 and gets an exponent; 1e-5 has point -4 and
  // stays plain, 1e-6 has -5 and does not.
  if (point > 16 || point <= -5) {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    char exp_buf[8];
    out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent).ptr);
  } else if (point <= 0) {
    out += "0.";
    // 0.00012 has digits "12" and point -3, so three zeros go between "0." and the digits.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    // Keeps whole doubles distinct from integers: 100 has digits "1" and point 3, and is written
    // 100.0. Zero comes here as well, as 0.0.
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void Writer::integer(std::int64_t i) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
}

void Writer::number(double d) {
  // JSON has no infinity or NaN, so they are written as null and do not read back as numbers.
  if (!std::isfinite(d)) return null();
  separate();
  append_double(out_, d);
}

void Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
}

// The text goes between the quotes unescaped, so to_string must give nothing that needs an escape.
void Writer::uuid(const Uuid& id) {
  separate();
  out_ += '"';
  out_ += id.to_string();
  out_ += '"';
}

void Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += ':';
  // The member's value comes next, and a comma between the colon and the value would be invalid
  // JSON.
  comma_ = false;
}

// Recurses once per level of nesting, so stack use grows with the depth of the value. Members are
// written in the order the object holds them, repeats included.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(*v.as_bool());
    case Value::Kind::Unsigned:
      return unsigned_integer(*v.as_unsigned());
    case Value::Kind::Signed:
      return integer(*v.as_signed());
    case Value::Kind::Double:
      return number(*v.as_double());
    case Value::Kind::String:
      return string(*v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : *v.as_array()) value(e);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const Member& m : *v.as_object()) {
        key(m.name);
        value(m.value);
      }
      return end_object();
  }
}

}  // namespace pelnix::json
