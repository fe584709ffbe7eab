#pragma once

// AI work that waits on a provider for the session that asked for it: a sign-out (or a sign-in)
// ends the wait, and with it the provider's transfer, so an earlier account's answer never
// reaches whoever is signed in next. Include it only from the AI commands' sources (it brings in
// Asio's awaitable operators).

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string_view>

#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

inline constexpr std::string_view kEndedBySignOut = "The AI request ended when you signed out";

// `work`'s result, or "The AI request ended when you signed out" once `ai_session` has moved
// past `session`; `work` is then aborted and has ended before this returns.
template <class T>
runtime::awaitable<Result<T>> while_session_lasts(Desktop& desktop, std::uint64_t session,
                                                  runtime::awaitable<Result<T>> work) {
  using namespace runtime::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || desktop.ai_session.wait_change(session));
  if (outcome.index() != 0) co_return fail(std::string(kEndedBySignOut));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace pelnix::desktop
