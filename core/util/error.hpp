#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnix {

// A failure as a value: a chain of sentences, outermost (the one a user sees) first, each link
// optionally carrying a typed cause that callers can look for by type anywhere in the chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { links_.push_back({std::move(message), {}}); }

  // An error whose innermost link carries `cause`; `message` is its display text.
  template <class Cause>
  static Error with_cause(Cause cause, std::string message) {
    Error e;
    e.links_.push_back({std::move(message), std::any(std::move(cause))});
    return e;
  }

  // Wraps this error in an outer sentence, which becomes the display text.
  Error context(std::string message) && {
    links_.push_back({std::move(message), {}});
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // The outermost sentence; empty only for a default-constructed error.
  const std::string& message() const {
    static const std::string empty;
    return links_.empty() ? empty : links_.back().message;
  }

  // Every sentence, outermost first.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    out.reserve(links_.size());
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) out.push_back(it->message);
    return out;
  }

  // The outermost cause of type T, or null.
  template <class T>
  const T* find() const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if (const T* cause = std::any_cast<T>(&it->cause)) return cause;
    }
    return nullptr;
  }

  // "outer: inner: innermost", for diagnostics and test failure output.
  std::string describe() const {
    std::string out;
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += it->message;
    }
    return out;
  }

 private:
  struct Link {
    std::string message;
    std::any cause;
  };
  std::vector<Link> links_;  // innermost first, so adding context is a push_back
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Adds an outer sentence to a failed result and passes a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return std::unexpected(std::move(result).error().context(std::move(message)));
  return result;
}

}  // namespace pelnix

// Yields the value of a Result, or returns its error from the enclosing function.
#define PELNIX_TRY(expr)                                                                    \
  __extension__({                                                                           \
    auto&& pelnix_try_result_ = (expr);                                                     \
    if (!pelnix_try_result_) return std::unexpected(std::move(pelnix_try_result_).error()); \
    *std::move(pelnix_try_result_);                                                         \
  })

// The same for coroutines that return an awaitable<Result<T>>, around an expression without a
// co_await (g++ 12 stops with an internal error on a co_await inside a statement expression).
#define PELNIX_CO_TRY(expr)                                                                    \
  __extension__({                                                                              \
    auto&& pelnix_try_result_ = (expr);                                                        \
    if (!pelnix_try_result_) co_return std::unexpected(std::move(pelnix_try_result_).error()); \
    *std::move(pelnix_try_result_);                                                            \
  })

#define PELNIX_CONCAT_INNER_(a, b) a##b
#define PELNIX_CONCAT_(a, b) PELNIX_CONCAT_INNER_(a, b)

// Declares `name` as the value of a Result, or returns its error from the enclosing coroutine:
//   PELNIX_CO_TRY_ASSIGN(page, co_await fetch_page(client));
// A declaration rather than an expression, so a co_await may stand inside it.
#define PELNIX_CO_TRY_ASSIGN(name, ...) \
  PELNIX_CO_TRY_ASSIGN_IMPL_(name, PELNIX_CONCAT_(pelnix_co_try_, __COUNTER__), __VA_ARGS__)
#define PELNIX_CO_TRY_ASSIGN_IMPL_(name, result, ...)                \
  auto result = (__VA_ARGS__);                                       \
  if (!result) co_return std::unexpected(std::move(result).error()); \
  auto name = *std::move(result)

// Returns the error of a failed Result from the enclosing coroutine and drops a success's value:
//   PELNIX_CO_TRY_VOID(co_await save(record));
#define PELNIX_CO_TRY_VOID(...) \
  PELNIX_CO_TRY_VOID_IMPL_(PELNIX_CONCAT_(pelnix_co_try_, __COUNTER__), __VA_ARGS__)
#define PELNIX_CO_TRY_VOID_IMPL_(result, ...)                          \
  do {                                                                 \
    auto result = (__VA_ARGS__);                                       \
    if (!result) co_return std::unexpected(std::move(result).error()); \
  } while (false)
