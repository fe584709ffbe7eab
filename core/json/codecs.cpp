/*
 * Converts between JSON and the basic C++ types: strings, booleans, integers, UUIDs, paths,
 * generic values and byte arrays. Reading has two sources: from_text pulls from a TextReader that
 * is at the value, and from_tree takes an already built Value. Both check the kind first and then
 * share the range check or the UUID parse, so a mismatch names the same expected text whichever
 * way it came. A false return goes with a fault handed to the reader or to the TreeCtx.
 */
#include <limits>

#include "core/json/codec.hpp"
#include "core/json/texts.hpp"
#include "core/json/uuid_text.hpp"

namespace pelnix::json {

namespace {

// Integers by their range: a number of another class or beyond the range is refused with the
// field's own expected text ("i64", "u64", "usize", "u8").
template <class Out>
bool integer_from_number(const Number& n, Out& out, std::string& fault, std::string_view expected) {
  // The limit is widened to 64 bits so that it compares with n.u directly: for a uint8_t it is
  // 255, so 255 passes and 256 falls through to the value fault below.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Out>::max());
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) break;
      out = static_cast<Out>(n.u);
      return true;
    // scan_number makes this kind only for integers below zero, so an unsigned Out refuses it
    // without looking at the number. The cast keeps every value because the one signed Out used
    // here is int64_t; a narrower type would need its own range check first.
    case Number::Kind::Signed:
      if constexpr (std::is_signed_v<Out>) {
        out = static_cast<Out>(n.i);
        return true;
      }
      break;
    // A double is a fault of type, not of value, even when it is whole: 2.0 and 1e2 both arrive as
    // doubles and are refused.
    case Number::Kind::Double:
      fault = invalid_type(found_number(n), expected);
      return false;
  }
  fault = invalid_value(found_number(n), expected);
  return false;
}

// The first byte is checked before read_number, which takes any other byte for a malformed number;
// a string or null here should give the type fault instead. By the time the range is checked the
// digits are consumed, so that fault is placed on the last of them.
template <class Out>
bool integer_from_text(TextReader& r, Out& out, std::string_view expected) {
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(expected);
  Number n;
  if (!r.read_number(n)) return false;
  std::string fault;
  if (!integer_from_number(n, out, fault, expected)) return r.fail(fault);
  return true;
}

// False means the value is no number at all, and n is then left as it was.
bool number_of(const Value& v, Number& n) {
  if (const auto* u = v.as_unsigned()) {
    n.kind = Number::Kind::Unsigned, n.u = *u;
  } else if (const auto* i = v.as_signed()) {
    n.kind = Number::Kind::Signed, n.i = *i;
  } else if (const auto* d = v.as_double()) {
    n.kind = Number::Kind::Double, n.d = *d;
  } else {
    return false;
  }
  return true;
}

template <class Out>
bool integer_from_tree(const Value& v, Out& out, TreeCtx& ctx, std::string_view expected) {
  Number n;
  if (!number_of(v, n)) return ctx.fail(invalid_type_text(v, expected));
  std::string fault;
  if (!integer_from_number(n, out, fault, expected)) return ctx.fail(std::move(fault));
  return true;
}

// The view may point into the reader's scratch buffer, which the next string with an escape
// overwrites, so callers copy or parse it before they read on.
bool string_from_text(TextReader& r, std::string_view& out, std::string_view expected) {
  if (r.peek() != '"') return r.fail_invalid_type(expected);
  return r.read_string(out);
}

// The UUID of `text`, or the fault's whole text.
std::optional<Uuid> uuid_of(std::string_view text, std::string& fault) {
  std::string why;
  auto id = parse_uuid_text(text, &why);
  if (!id) fault = "UUID parsing failed: " + why;
  return id;
}

}  // namespace

// ---- text --------------------------------------------------------------------------------------

bool Codec<std::string>::from_text(TextReader& r, std::string& out) {
  std::string_view s;
  if (!string_from_text(r, s, "a string")) return false;
  out.assign(s);
  return true;
}
bool Codec<std::string>::from_tree(const Value& v, std::string& out, TreeCtx& ctx) {
  const std::string* s = v.as_string();
  if (s == nullptr) return ctx.fail(invalid_type_text(v, "a string"));
  out = *s;
  return true;
}
void Codec<std::string>::write(Writer& w, const std::string& in) {
  w.string(in);
}

// ---- boolean -----------------------------------------------------------------------------------

bool Codec<bool>::from_text(TextReader& r, bool& out) {
  const int c = r.peek();
  if (c != 't' && c != 'f') return r.fail_invalid_type("a boolean");
  return r.read_bool(out);
}
bool Codec<bool>::from_tree(const Value& v, bool& out, TreeCtx& ctx) {
  const bool* b = v.as_bool();
  if (b == nullptr) return ctx.fail(invalid_type_text(v, "a boolean"));
  out = *b;
  return true;
}
void Codec<bool>::write(Writer& w, const bool& in) {
  w.boolean(in);
}

// ---- integers ----------------------------------------------------------------------------------

bool Codec<std::int64_t>::from_text(TextReader& r, std::int64_t& out) {
  return integer_from_text(r, out, "i64");
}
bool Codec<std::int64_t>::from_tree(const Value& v, std::int64_t& out, TreeCtx& ctx) {
  return integer_from_tree(v, out, ctx, "i64");
}
void Codec<std::int64_t>::write(Writer& w, const std::int64_t& in) {
  w.integer(in);
}

bool Codec<std::uint64_t>::from_text(TextReader& r, std::uint64_t& out) {
  return integer_from_text(r, out, "u64");
}
bool Codec<std::uint64_t>::from_tree(const Value& v, std::uint64_t& out, TreeCtx& ctx) {
  return integer_from_tree(v, out, ctx, "u64");
}
void Codec<std::uint64_t>::write(Writer& w, const std::uint64_t& in) {
  w.unsigned_integer(in);
}

bool Codec<std::uint8_t>::from_text(TextReader& r, std::uint8_t& out) {
  return integer_from_text(r, out, "u8");
}
bool Codec<std::uint8_t>::from_tree(const Value& v, std::uint8_t& out, TreeCtx& ctx) {
  return integer_from_tree(v, out, ctx, "u8");
}
void Codec<std::uint8_t>::write(Writer& w, const std::uint8_t& in) {
  w.unsigned_integer(in);
}

// The range is that of the wrapped uint64_t; the separate type exists in this table so that faults
// say "usize" instead of "u64".
bool Codec<Usize>::from_text(TextReader& r, Usize& out) {
  return integer_from_text(r, out.value, "usize");
}
bool Codec<Usize>::from_tree(const Value& v, Usize& out, TreeCtx& ctx) {
  return integer_from_tree(v, out.value, ctx, "usize");
}
void Codec<Usize>::write(Writer& w, const Usize& in) {
  w.unsigned_integer(in.value);
}

// ---- UUID text ---------------------------------------------------------------------------------

bool Codec<Uuid>::from_text(TextReader& r, Uuid& out) {
  std::string_view s;
  if (!string_from_text(r, s, "a formatted UUID string")) return false;
  // A UUID value and a UUID member name go through the same function, so both are worded alike
  // when they do not parse.
  return read_map_key(r, s, out);
}
bool Codec<Uuid>::from_tree(const Value& v, Uuid& out, TreeCtx& ctx) {
  const std::string* s = v.as_string();
  if (s == nullptr) return ctx.fail(invalid_type_text(v, "a formatted UUID string"));
  return read_map_key(*s, out, ctx);
}
void Codec<Uuid>::write(Writer& w, const Uuid& in) {
  w.uuid(in);
}

// The text has been consumed by now, so the fault lands on the last byte read, which for a string
// value is its closing quote. `out` changes only on success.
bool read_map_key(TextReader& r, std::string_view name, Uuid& out) {
  std::string fault;
  auto id = uuid_of(name, fault);
  if (!id) return r.fail(fault);
  out = *id;
  return true;
}
bool read_map_key(std::string_view name, Uuid& out, TreeCtx& ctx) {
  std::string fault;
  auto id = uuid_of(name, fault);
  if (!id) return ctx.fail(std::move(fault));
  out = *id;
  return true;
}
void write_map_key(Writer& w, const Uuid& key) {
  w.key(key.to_string());
}

// ---- file path ---------------------------------------------------------------------------------

bool Codec<std::filesystem::path>::from_text(TextReader& r, std::filesystem::path& out) {
  std::string_view s;
  if (!string_from_text(r, s, "path string")) return false;
  out = std::filesystem::path(s);
  return true;
}
bool Codec<std::filesystem::path>::from_tree(const Value& v, std::filesystem::path& out,
                                             TreeCtx& ctx) {
  const std::string* s = v.as_string();
  if (s == nullptr) return ctx.fail(invalid_type_text(v, "path string"));
  out = std::filesystem::path(*s);
  return true;
}
void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& in) {
  // This binding compiles only where a path's native character is char, as on POSIX. A path there
  // can hold arbitrary bytes, while JSON text must be UTF-8, hence the check.
  const std::string& native = in.native();
  if (!valid_utf8(native)) {
    w.fail("path contains invalid UTF-8 characters");
    // A null still takes the place of the value after the failure is reported, so a key already
    // written is not left without one.
    w.null();
    return;
  }
  w.string(native);
}

// ---- generic value -----------------------------------------------------------------------------

bool Codec<Value>::from_text(TextReader& r, Value& out) {
  // True asks for objects in name order with the last of repeated names kept, the state that
  // Object::find needs for its binary search.
  return r.read_value(out, true);
}
namespace {

// Buffered content keeps objects in input order with repeats; a generic value never does.
void normalize_all(Value& v) {
  if (Array* a = v.as_array()) {
    for (Value& e : *a) normalize_all(e);
  } else if (Object* o = v.as_object()) {
    // Sorting comes before the descent, so members dropped as repeats are not visited and the loop
    // runs over the final list.
    o->normalize();
    for (Member& m : *o) normalize_all(m.value);
  }
}

}  // namespace

// The source tree is const and may be in input order, so the copy is what gets normalized. Every
// value is acceptable here, which is why the context is unused.
bool Codec<Value>::from_tree(const Value& v, Value& out, TreeCtx&) {
  out = v;
  normalize_all(out);
  return true;
}
void Codec<Value>::write(Writer& w, const Value& in) {
  w.value(in);
}

// ---- byte arrays -------------------------------------------------------------------------------

bool read_fixed_bytes(TextReader& r, std::span<std::uint8_t> out) {
  const std::string expected = "an array of length " + std::to_string(out.size());
  if (r.peek() != '[') return r.fail_invalid_type(expected);
  if (!r.begin_array()) return false;
  bool first = true;
  // Bytes are stored as they are read, so a failure midway leaves the earlier ones overwritten.
  // With three bytes wanted, `[1,2]` meets End at i = 2 and reports a length of 2.
  for (std::size_t i = 0; i < out.size(); ++i) {
    switch (r.next_element(first)) {
      case TextReader::Step::Failed:
        return false;
      case TextReader::Step::End:
        return r.fail(invalid_length(i, expected));
      case TextReader::Step::Item:
        if (!Codec<std::uint8_t>::from_text(r, out[i])) return false;
    }
  }
  // The loop stops after the last wanted element without looking further; this call takes the
  // closing bracket and refuses a surplus. `[1,2,3,4]` for three bytes fails here.
  return r.end_array();
}

bool read_fixed_bytes(const Value& v, std::span<std::uint8_t> out, TreeCtx& ctx) {
  const std::string expected = "an array of length " + std::to_string(out.size());
  const Array* a = v.as_array();
  if (a == nullptr) return ctx.fail(invalid_type_text(v, expected));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The length is tested element by element, not up front, so that the first fault in order wins
    // as it does in text: `[300]` for two bytes reports the range of 300, not the length.
    if (i >= a->size()) return ctx.fail(invalid_length(i, expected));
    if (!Codec<std::uint8_t>::from_tree((*a)[i], out[i], ctx)) return false;
  }
  if (a->size() > out.size()) return fail_extra_elements(a->size(), out.size(), ctx);
  return true;
}

// Writes plain numbers, the form read_fixed_bytes takes back: the bytes 0 and 255 become [0,255].
void write_bytes(Writer& w, std::span<const std::uint8_t> in) {
  w.begin_array();
  for (std::uint8_t b : in) w.unsigned_integer(b);
  w.end_array();
}

}  // namespace pelnix::json
