#pragma once

// What a record's header needs to make the record readable and writable: a declaration, next
// to the type and in its namespace, of the function that describes it, e.g.
//
//   struct User { Uuid id; std::string handle; };
//   const json::RecordDesc& json_descriptor(json::Tag<User>);
//
// defined in the record's .cpp file with core/json/record.hpp (which explains the rest).

#include <cstdint>

namespace pelnix::json {

template <class T>
struct Tag {};

struct RecordDesc;
struct UnitEnumDesc;
struct TaggedEnumDesc;
struct UntaggedEnumDesc;

// An unsigned 64-bit integer that names itself "usize" in its errors.
struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

}  // namespace pelnix::json
