#pragma once

// AI work that waits on a provider for the session that asked for it: a sign-out (or a sign-in)
// ends the wait, and with it the provider's transfer, so an earlier account's answer never
// reaches whoever is signed in next. The page's Cancel ends it the same way. Include it only from
// the AI commands' sources (it brings in Asio's awaitable operators).

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string_view>

#include "core/assistant/ai_state.hpp"
#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

inline constexpr std::string_view kEndedBySignOut = "The AI request ended when you signed out";
inline constexpr std::string_view kStoppedByUser = "The AI request was cancelled";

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

// Completes once the page has stopped the request taken from `draft` (`ai_cancel`).
inline runtime::awaitable<void> until_stopped(Desktop& desktop, Uuid draft) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto state = desktop.ai_state.lock();
      if (assistant::sending_stopped(*state, draft)) co_return;
      seen = desktop.ai_stops.generation();
    }
    co_await desktop.ai_stops.wait_change(seen);
  }
}

// `work`'s result, or "The AI request was cancelled" once the page stopped the request taken from
// `draft`; `work` is then aborted and has ended before this returns.
template <class T>
runtime::awaitable<Result<T>> until_stopped_or_done(Desktop& desktop, Uuid draft,
                                                    runtime::awaitable<Result<T>> work) {
  using namespace runtime::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || until_stopped(desktop, draft));
  if (outcome.index() != 0) co_return fail(std::string(kStoppedByUser));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace pelnix::desktop
