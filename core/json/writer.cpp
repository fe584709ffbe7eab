#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "core/json/value.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::json {

namespace {

// Bytes that a JSON string cannot hold as they are.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_double(std::string& out, double d) {
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  // to_chars writes exponents as e+16 or e-07; JSON readers take those, but the plain form
  // (e16, e-7) is the one people and other writers use.
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // A double always shows that it is one, so that it reads back as a double.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out.append(text.data(), e + 1);
  std::size_t i = e + 1;
  if (text[i] == '-') out += text[i++];
  else if (text[i] == '+') ++i;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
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
  if (!std::isfinite(d)) return null();
  separate();
  append_double(out_, d);
}

void Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
}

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
  comma_ = false;
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(*v.as_bool());
    case Value::Kind::Unsigned: return unsigned_integer(*v.as_unsigned());
    case Value::Kind::Signed: return integer(*v.as_signed());
    case Value::Kind::Double: return number(*v.as_double());
    case Value::Kind::String: return string(*v.as_string());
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
