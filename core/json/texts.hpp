#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pelnix::json {

class Value;
struct Number;

// The error texts that every reader builds, in one place so that all contexts say the same.

// {found}: what was met. "null", "boolean `true`", "integer `-1`", "floating point `1.0`",
// "string \"abc\"", "sequence", "map".
std::string found_text(const Value& v);
std::string found_number(const Number& n);
std::string found_string(std::string_view s);

// {list}: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// "{n} elements in sequence" (singular "1 element in sequence").
std::string elements_in_sequence(std::size_t n);
// "{prefix} with {n} elements" (singular "with 1 element").
std::string with_elements(std::string_view prefix, std::size_t n);

}  // namespace pelnix::json
