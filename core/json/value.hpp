#pragma once

// The generic JSON value: null, boolean, number (unsigned, signed or double), text, array and
// object. Reading and writing it: core/json/json.hpp.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
  // Defined below, once Member is complete (clang instantiates them early otherwise).
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  // Binary search: only for objects in name order.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Sets a member, keeping name order.
  void insert_or_assign(std::string name, Value value);

  // Appends without regard to order; normalize() then restores name order, keeping the later
  // of two equal names.
  void push_back(std::string name, Value value);
  // Appends a member whose value is then filled in place.
  Value& append(std::string name);
  void normalize();

  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const Member& operator[](std::size_t i) const;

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

  // Replaces the value in place with a T (bool, an integer type, double, std::string, Array or
  // Object) made from `args`.
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return data_.template emplace<T>(std::forward<Args>(args)...);
  }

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

inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline void Object::reserve(std::size_t n) {
  members_.reserve(n);
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}
inline const Member& Object::operator[](std::size_t i) const {
  return members_[i];
}

}  // namespace pelnix::json
