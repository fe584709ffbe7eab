#pragma once

// The generic JSON value, with its reader and compact writer.
//
//   Result<Value> v = parse_json_value(body);      // bytes or text; whole-text rule; 127 levels
//   if (const Value* e = v->find("error"); e && e->as_string()) ...
//   std::string text = write_json_value(v);        // compact; object members in name order

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// The members of an object. A parsed or built object holds them in ascending bytewise order of
// their names, one per name. Buffered content (the record readers' in-memory copy of a value)
// uses the same type with the members in input order, repeats kept; only the readers build it.
class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;

  // Binary search: only for objects in name order.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Sets a member, keeping name order.
  void insert_or_assign(std::string name, Value value);

  // Appends without regard to order; normalize() then restores name order, keeping the later
  // of two equal names.
  void push_back(std::string name, Value value);
  void normalize();

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void reserve(std::size_t n) { members_.reserve(n); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const Member& operator[](std::size_t i) const { return members_[i]; }

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : data_(b) {}
  // Integers keep the class the reader gives them: non-negative ones are unsigned.
  template <std::signed_integral I>
  Value(I i) {
    if (i >= 0) {
      data_ = static_cast<std::uint64_t>(i);
    } else {
      data_ = static_cast<std::int64_t>(i);
    }
  }
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) : data_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Each gives the held value, or null when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&data_); }
  const double* as_double() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // A member of an object value; null when this is no object or has no such member.
  const Value* find(std::string_view name) const {
    const Object* o = as_object();
    return o == nullptr ? nullptr : o->find(name);
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Reads a whole JSON text (only white space may follow the value; at most 127 open levels).
// Strings must be valid UTF-8.
Result<Value> parse_json_value(std::span<const std::uint8_t> bytes);
Result<Value> parse_json_value(std::string_view bytes);

// Compact JSON text: no white space, object members in their held order, shortest round-trip
// doubles, NaN and infinities as null.
std::string write_json_value(const Value& value);
void write_json_value(const Value& value, std::string& out);

}  // namespace pelnix::json
