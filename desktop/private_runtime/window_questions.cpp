#include "desktop/private_runtime/window_questions.hpp"

#include <boost/asio/error.hpp>
#include <memory>

namespace pelnix::desktop {

namespace {

namespace asio = runtime::asio;
using boost::system::error_code;

// One question on its way. Whichever comes first of the answer, the time limit and an abort of
// the asking task resumes the asker; what comes later finds nothing left to do. All of it runs
// on the asker's executor: the shell's thread only posts the answer there.
template <class T>
struct Pending {
  Pending(const runtime::Executor& executor, T unanswered)
      : executor(executor), timer(executor), unanswered(std::move(unanswered)) {}

  // `answer` none: unanswered.
  void finish(error_code ec, std::optional<T> answer) {
    if (!waiter) return;
    auto resume = std::move(waiter);
    waiter = nullptr;
    timer.cancel();
    resume(ec, answer ? std::move(*answer) : std::move(unanswered));
  }

  const runtime::Executor executor;
  asio::steady_timer timer;
  T unanswered;
  std::move_only_function<void(error_code, T)> waiter;  // empty once resumed
};

// What the shell is handed: called with the answer, or destroyed uncalled by a shell that is
// closing, which hands over "unanswered" at once instead of leaving the asker to the time limit.
template <class T>
class Reply {
 public:
  explicit Reply(std::shared_ptr<Pending<T>> pending) : pending_(std::move(pending)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  // Boost.Asio throws here only for an empty executor; the asker's is always set.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~Reply() { hand_over(std::nullopt); }

  void operator()(T answer) { hand_over(std::move(answer)); }

 private:
  void hand_over(std::optional<T> answer) {
    if (!pending_) return;
    std::shared_ptr<Pending<T>> pending = std::move(pending_);
    const runtime::Executor executor = pending->executor;
    asio::post(executor, [pending = std::move(pending), answer = std::move(answer)]() mutable {
      pending->finish({}, std::move(answer));
    });
  }

  std::shared_ptr<Pending<T>> pending_;
};

// Held by the asking task's cancellation slot; weak, since the question holds the task.
template <class T>
struct Abort {
  std::weak_ptr<Pending<T>> pending;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    if (auto held = pending.lock()) {
      asio::post(held->executor,
                 [held] { held->finish(asio::error::operation_aborted, std::nullopt); });
    }
  }
};

template <class T>
using Question = std::move_only_function<void(shell::ShellAnswer<T>)>;

// A plain function, not a coroutine: see core/runtime/asio.hpp.
template <class T>
runtime::awaitable<T> ask(Question<T> question, T unanswered) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code, T)>(
      [](auto handler, Question<T> question, T unanswered) {
        auto pending = std::make_shared<Pending<T>>(asio::get_associated_executor(handler),
                                                    std::move(unanswered));
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<Abort<T>>(Abort<T>{pending});
        // The slot is cleared before the asker resumes, so a later abort of the task cannot reach
        // this question any more.
        pending->waiter = [handler = std::move(handler)](error_code ec, T value) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec, std::move(value));
        };
        pending->timer.expires_after(kShellAnswerLimit);
        pending->timer.async_wait([weak = std::weak_ptr<Pending<T>>(pending)](error_code ec) {
          if (ec) return;
          if (auto held = weak.lock()) held->finish({}, std::nullopt);
        });
        question(Reply<T>(std::move(pending)));
      },
      asio::use_awaitable, std::move(question), std::move(unanswered));
}

Result<> closing(std::string_view doing, const std::string& label) {
  return fail("Could not " + std::string(doing) + " the window " + label +
              ": the application is closing.");
}

}  // namespace

runtime::awaitable<shell::WindowState> ask_window_state(shell::PageWindows& app,
                                                        std::string label) {
  return ask<shell::WindowState>(
      [&app, label = std::move(label)](shell::ShellAnswer<shell::WindowState> answer) mutable {
        app.window_state(std::move(label), std::move(answer));
      },
      shell::WindowState{});
}

runtime::awaitable<std::optional<shell::MonitorArea>> ask_window_monitor(shell::PageWindows& app,
                                                                         std::string label) {
  return ask<std::optional<shell::MonitorArea>>(
      [&app, label = std::move(label)](
          shell::ShellAnswer<std::optional<shell::MonitorArea>> answer) mutable {
        app.window_monitor(std::move(label), std::move(answer));
      },
      std::nullopt);
}

runtime::awaitable<Result<>> ask_open_popup_window(shell::PageWindows& app,
                                                   shell::PopupWindowSpec window) {
  Result<> unanswered = closing("open", window.label);
  return ask<Result<>>(
      [&app, window = std::move(window)](shell::ShellAnswer<Result<>> answer) mutable {
        app.open_popup_window(std::move(window), std::move(answer));
      },
      std::move(unanswered));
}

runtime::awaitable<Result<>> ask_show_without_focus(shell::PageWindows& app, std::string label) {
  Result<> unanswered = closing("show", label);
  return ask<Result<>>(
      [&app, label = std::move(label)](shell::ShellAnswer<Result<>> answer) mutable {
        app.show_without_focus(std::move(label), std::move(answer));
      },
      std::move(unanswered));
}

runtime::awaitable<Result<>> ask_open_link(shell::PageWindows& app, std::string url) {
  return ask<Result<>>(
      [&app, url = std::move(url)](shell::ShellAnswer<Result<>> answer) mutable {
        app.open_link(std::move(url), std::move(answer));
      },
      fail("Could not open the link: the application is closing."));
}

runtime::awaitable<Result<>> ask_open_file(shell::PageWindows& app, std::filesystem::path file,
                                           bool in_folder) {
  return ask<Result<>>(
      [&app, file = std::move(file), in_folder](shell::ShellAnswer<Result<>> answer) mutable {
        app.open_file(std::move(file), in_folder, std::move(answer));
      },
      fail("Could not open the file: the application is closing."));
}

}  // namespace pelnix::desktop
