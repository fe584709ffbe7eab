#pragma once

// Reading one row of the history. A statement left on a row would keep its read transaction
// open on the shared connection, so the statement is reset as soon as the row is read.

#include <optional>
#include <type_traits>

#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"

namespace pelnix::history {

// `read(statement)` of the first row, or none when there is no row.
template <class F>
auto first_row(store::Statement& s, F read)
    -> Result<std::optional<std::invoke_result_t<F&, store::Statement&>>> {
  using T = std::invoke_result_t<F&, store::Statement&>;
  auto row = s.step();
  if (!row) {
    s.reset();
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    s.reset();
    return std::optional<T>();
  }
  std::optional<T> value(read(s));
  s.reset();
  return value;
}

// The first column of the first row as an integer (0 without a row): counts, EXISTS, max().
inline Result<std::int64_t> first_int(store::Statement& s) {
  auto v = PELNIX_TRY(first_row(s, [](store::Statement& st) { return st.int64(0); }));
  return v.value_or(0);
}

}  // namespace pelnix::history
