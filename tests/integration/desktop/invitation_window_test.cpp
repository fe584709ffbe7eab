// The invitation pop-up: where it goes on a monitor, and how opening and showing it follow the
// decision asked again just before it is shown; and how the window questions behind it wait for
// a shell that is slow to answer.

#include "desktop/private_runtime/invitation_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>
#include <vector>

#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/private_runtime/window_questions.hpp"
#include "private_runtime_fixture.hpp"

namespace pelnix::testing {
namespace {

using shell::Rect;

// Checks the pop-up from its arithmetic up to the whole pass. A table of monitors is run through
// the placement function, then opening is driven against a window double that records each
// request, so the tests can compare the exact order of monitor, open, show and close. A second
// double answers late and from threads of its own, to see whether a coroutine that asks it leaves
// the single worker free. The last test runs the invitation pass twice over one seeded room, first
// with a failing window and then with a working one.
bool same(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The expected frames are a base of 336 by 208 (276 tall) and a margin of 16, each multiplied by
// the scale and then set off from the right and bottom edges. At scale 1 that gives x = 1920 - 336
// - 16 = 1568 and y = 1040 - 208 - 16 = 816. The area's own origin is added, so a monitor left of
// the primary gives -2560 + 2560 - 672 - 32 = -704.
TEST(InvitationWindowPlace, BottomRightOfTheWorkAreaInPhysicalPixels) {
  struct Case {
    const char* what;
    Rect work;
    double scale;
    bool tall;
    Rect frame;
  };
  // With a scale that is no number, size and margin all come out as 0, which leaves an empty frame
  // on the area's bottom right corner.
  const Case cases[] = {
      {"scale 1", {0, 0, 1920, 1040}, 1.0, false, {1568, 816, 336, 208}},
      {"scale 1, tall", {0, 0, 1920, 1040}, 1.0, true, {1568, 748, 336, 276}},
      // 504 by 312 (414 tall) with a margin of 24.
      {"scale 1.5", {0, 0, 2880, 1560}, 1.5, false, {2352, 1224, 504, 312}},
      {"scale 1.5, tall", {0, 0, 2880, 1560}, 1.5, true, {2352, 1122, 504, 414}},
      // 346.5, 214.5 and 16.5 all round up.
      {"halves round away from zero", {0, 0, 1000, 1000}, 1.03125, false, {636, 768, 347, 215}},
      // 552 high does not fit: the window takes the whole height, its top on the area's edge.
      {"400 high at scale 2, tall", {0, 0, 3840, 400}, 2.0, true, {3136, 0, 672, 400}},
      {"narrower than the window", {100, 50, 300, 150}, 1.0, false, {100, 50, 300, 150}},
      {"a second monitor, right of and above the first",
       {1920, -200, 1280, 984},
       1.0,
       false,
       {2848, 560, 336, 208}},
      {"a monitor left of the primary", {-2560, 0, 2560, 1400}, 2.0, false, {-704, 952, 672, 416}},
      {"a scale that is no number", {0, 0, 1920, 1040}, std::nan(""), false, {1920, 1040, 0, 0}},
  };
  for (const Case& c : cases) {
    const Rect got = desktop::invitation_window_place(c.work, c.scale, c.tall);
    EXPECT_TRUE(same(got, c.frame))
        << c.what << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

// Windows whose answers the test sets; every request is recorded in order.
class ScriptedWindows final : public shell::PageWindows {
 public:
  void emit_all(std::string, std::string) override {}
  void emit_to(std::string, std::string, std::string) override {}
  void open_window(shell::PageWindowSpec) override {}
  void close_window(std::string label) override { calls.push_back("close " + label); }
  // Answers before it returns, so the asking coroutine finds its answer already there; the delayed
  // case is left to the busy shell further down.
  void window_monitor(std::string label,
                      shell::ShellAnswer<std::optional<shell::MonitorArea>> answer) override {
    calls.push_back("monitor " + label);
    answer(monitor);
  }
  // The request is recorded before the outcome is chosen, so a build that fails still shows up in
  // the calls.
  void open_popup_window(shell::PopupWindowSpec window,
                         shell::ShellAnswer<Result<>> answer) override {
    calls.push_back("open " + window.label + " " + window.title);
    opened = window;
    if (!build) return answer(fail("Could not open the window."));
    answer({});
  }
  void show_without_focus(std::string label, shell::ShellAnswer<Result<>> answer) override {
    calls.push_back("show " + label);
    if (!show) return answer(fail("Could not show the window."));
    answer({});
  }

  // The area starts at x = 1920, not 0, so a placement that forgot the monitor's origin would give
  // a different frame.
  std::optional<shell::MonitorArea> monitor = shell::MonitorArea{{1920, 0, 2880, 1560}, 1.5};
  bool build = true;
  bool show = true;
  std::optional<shell::PopupWindowSpec> opened;
  std::vector<std::string> calls;
};

class InvitationWindowOpen : public ::testing::Test {
 protected:
  // Works on a copy of the shared setup and replaces just the decision about which window is due,
  // so each test scripts that decision through the queue of labels.
  void SetUp() override {
    auto setup = std::make_shared<desktop::PrivateLanSetup>(*no_lan_setup());
    // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
    // frame, so the setup holding it has to outlive every call that is still under way.
    setup->invitation_window_label =
        [this](shell::PageWindows&,
               desktop::Desktop&) -> runtime::awaitable<std::optional<std::string>> {
      // Each asking uses up one entry. An empty queue and a queued empty value both mean that no
      // window is due.
      std::optional<std::string> next = labels.empty() ? std::nullopt : labels.front();
      if (!labels.empty()) labels.pop_front();
      co_return next;
    };
    desktop.private_lan = setup;
  }
  Result<> open(bool tall) {
    return wait_for(rt, desktop::open_invitation_window(windows, desktop, tall));
  }

  // Declared first and so destroyed last: the desktop and the windows are gone before the run time
  // they were used on.
  runtime::Runtime rt{1};
  DataDir data;
  desktop::Desktop desktop{data.path, "https://pelnix.invalid", no_lan_setup()};
  ScriptedWindows windows;
  std::deque<std::optional<std::string>> labels;
};

using Calls = std::vector<std::string>;

// Just one label is queued, so a further asking would find the queue empty and end in the close of
// the next test instead of the show.
TEST_F(InvitationWindowOpen, IsBuiltOnTheMainWindowsMonitorAndShownWhileItMayStillPopUp) {
  labels = {desktop::kInvitationWindow};
  ASSERT_TRUE(open(true));
  EXPECT_EQ(windows.calls,
            (Calls{"monitor main", "open private-invitation Pelnix", "show private-invitation"}));
  ASSERT_TRUE(windows.opened);
  EXPECT_TRUE(same(windows.opened->frame, {1920 + 2352, 1122, 504, 414}));
  EXPECT_EQ(windows.opened->scale, 1.5);
}

// Both another window's label and no label at all count as a changed decision. The result is still
// a success, because an invitation that went away meanwhile is no error.
TEST_F(InvitationWindowOpen, ClosesTheNewWindowInsteadWhenTheDecisionChanged) {
  for (const auto& now : {std::optional<std::string>("main"), std::optional<std::string>()}) {
    windows.calls.clear();
    labels = {now};
    EXPECT_TRUE(open(false));
    EXPECT_EQ(windows.calls,
              (Calls{"monitor main", "open private-invitation Pelnix", "close private-invitation"}))
        << now.value_or("none");
  }
}

TEST_F(InvitationWindowOpen, NothingWithoutAMonitorAndNoWindowLeftByAFailure) {
  windows.monitor.reset();
  EXPECT_TRUE(open(false));
  EXPECT_EQ(windows.calls, Calls{"monitor main"});

  windows.monitor = shell::MonitorArea{{0, 0, 1920, 1040}, 1.0};
  windows.calls.clear();
  // The window exists by the time showing it fails, so it has to be closed again, and the caller
  // gets the error of the show, not of the clean-up.
  windows.show = false;
  labels = {desktop::kInvitationWindow};
  auto shown = open(false);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "Could not show the window.");
  EXPECT_EQ(windows.calls, (Calls{"monitor main", "open private-invitation Pelnix",
                                  "show private-invitation", "close private-invitation"}));

  // A window that could not be built is not there to close (one of that label may be, and stays).
  windows.calls.clear();
  windows.build = false;
  EXPECT_FALSE(open(false));
  EXPECT_EQ(windows.calls, (Calls{"monitor main", "open private-invitation Pelnix"}));
}

// What the busy shell below saw of the asker's worker.
struct ShellSide {
  // Atomic because the shell's threads, the run time's worker and the test's thread all touch
  // these.
  std::atomic<int> questions{0};
  std::atomic<int> after_the_timer{0};  // questions it got to only after the timer task had ended
  std::atomic<bool> timer_done{false};
};

// A shell whose main thread is busy with other work: it gets to each question `busy` later, on a
// thread of its own, and answers it, or drops it as a shell that is closing does.
class BusyShellWindows final : public shell::PageWindows {
 public:
  BusyShellWindows(std::chrono::milliseconds busy, bool drops, ShellSide& side)
      : busy_(busy), drops_(drops), side_(side) {}
  // The threads use this object's members and may still be asleep after the asker has given up, so
  // they are joined before any member goes.
  ~BusyShellWindows() override {
    for (auto& t : threads_) t.join();
  }
  void emit_all(std::string, std::string) override {}
  void emit_to(std::string, std::string, std::string) override {}
  void open_window(shell::PageWindowSpec) override {}
  void close_window(std::string) override {}
  void window_state(std::string, shell::ShellAnswer<shell::WindowState> answer) override {
    later(std::move(answer), shell::WindowState{true, true, true});
  }
  void window_monitor(std::string,
                      shell::ShellAnswer<std::optional<shell::MonitorArea>> answer) override {
    later(std::move(answer), std::optional(shell::MonitorArea{{0, 0, 1920, 1040}, 1.0}));
  }

 private:
  // Returns at once and leaves the waiting to a new thread. The list of threads needs no lock:
  // both questions add to it from the same single worker, and the destructor runs after both have
  // ended.
  template <class T>
  void later(shell::ShellAnswer<T> answer, T value) {
    threads_.emplace_back([this, answer = std::move(answer), value = std::move(value)]() mutable {
      std::this_thread::sleep_for(busy_);
      ++side_.questions;
      // Looked at after the sleep: a worker blocked on the question could not have run the 50 ms
      // timer by then, and this count would stay behind the number of questions.
      if (side_.timer_done) ++side_.after_the_timer;
      if (drops_) {
        // Moved into a local so that it is destroyed uncalled as the thread returns.
        const auto dropped = std::move(answer);
        return;
      }
      answer(std::move(value));
    });
  }
  const std::chrono::milliseconds busy_;
  const bool drops_;
  ShellSide& side_;
  std::vector<std::thread> threads_;
};

template <class T>
struct Heard {
  T answer;
  std::thread::id resumed_on;
};

// Takes the awaitable by value, so it lives in this coroutine's frame, and reads the thread id
// after the await, which tells where the coroutine was resumed.
template <class T>
runtime::awaitable<Heard<T>> heard(runtime::awaitable<T> question) {
  T answer = co_await std::move(question);
  co_return Heard<T>{std::move(answer), std::this_thread::get_id()};
}

// The flag is held by reference and must outlive the task. The 50 ms lie far below the shortest
// busy time of 1000 ms, so a free worker finishes this first.
runtime::awaitable<std::thread::id> short_timer(std::atomic<bool>& done) {
  runtime::asio::steady_timer timer(co_await runtime::asio::this_coro::executor,
                                    std::chrono::milliseconds(50));
  co_await timer.async_wait(runtime::asio::use_awaitable);
  done = true;
  co_return std::this_thread::get_id();
}

TEST(WindowQuestions, TheAskingWorkerRunsItsOtherTasksWhileTheShellIsBusy) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    milliseconds busy;
    bool drops;
    bool heard;  // the shell's answer arrives, else the unanswered one
  };
  const Case cases[] = {
      {"answered within the limit", milliseconds(1500), false, true},
      {"answered after the limit", desktop::kShellAnswerLimit + milliseconds(1000), false, false},
      {"dropped by a closing shell", milliseconds(1000), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One worker: both questions and the timer task share it.
    runtime::Runtime rt(1);
    ShellSide side;
    std::optional<BusyShellWindows> windows;
    windows.emplace(c.busy, c.drops, side);
    const auto on_worker = [&rt]<class T>(runtime::awaitable<T> task) {
      return runtime::asio::co_spawn(rt.executor(), std::move(task), runtime::asio::use_future);
    };
    // The questions are started before the timer, so a question that blocked the only worker would
    // hold the timer back as well.
    auto state = on_worker(heard(desktop::ask_window_state(*windows, "main")));
    auto monitor = on_worker(heard(desktop::ask_window_monitor(*windows, "main")));
    auto timer = on_worker(short_timer(side.timer_done));
    const Heard<shell::WindowState> s = state.get();
    const Heard<std::optional<shell::MonitorArea>> m = monitor.get();
    const std::thread::id worker = timer.get();
    windows.reset();  // its threads end while the run time still stands

    // The count is final only because the threads were joined: in the late case both askers give
    // up a second before the shell gets to their questions.
    EXPECT_EQ(side.questions, 2);
    EXPECT_EQ(side.after_the_timer, 2) << "the worker was held while the shell was busy";
    // The answer is handed over on a shell thread, yet the asker must go on where its other tasks
    // run.
    EXPECT_EQ(s.resumed_on, worker);
    EXPECT_EQ(m.resumed_on, worker);
    EXPECT_EQ(s.answer.exists, c.heard);
    EXPECT_EQ(s.answer.minimized, c.heard ? std::optional(true) : std::nullopt);
    ASSERT_EQ(m.answer.has_value(), c.heard);
    if (c.heard) {
      EXPECT_EQ(m.answer->work_area.width, 1920);
    }
  }
}

TEST_F(PrivateRuntimeTest, AnInvitationWhoseWindowFailedToOpenIsTriedAgain) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const Uuid room = Uuid::new_v4();
  private_chat::JoinedRoom joined;
  joined.summary.id = room;
  joined.summary.phase = records::PrivatePhase::Invited;
  // Puts the invited room straight into the sessions; the lock is a temporary and is released at
  // the end of this statement, before the pass needs the sessions.
  runtime->service->lock_sessions()->joined.emplace(room, std::move(joined));
  label = desktop::kInvitationWindow;
  // Carried from one pass to the next. It must stay empty after a failed opening, or the room
  // would count as shown and not be tried again.
  std::optional<Uuid> shown;
  const auto tick = [&] {
    wait_for(app->rt(), desktop::run_invitation_pass(app->windows(), app->desktop(), shown));
  };
  const auto count = [&](const std::string& what) {
    const auto events = app->windows().events();
    return std::ranges::count(events, std::pair<std::string, std::string>(what, ""));
  };

  app->windows().popups_fail = true;
  tick();
  EXPECT_EQ(count("open:private-invitation"), 1);
  EXPECT_FALSE(shown);
  app->windows().popups_fail = false;
  tick();
  // The events add up over both passes: one failed opening and one that worked, and a single show.
  EXPECT_EQ(count("open:private-invitation"), 2);
  EXPECT_EQ(count("show:private-invitation"), 1);
  EXPECT_EQ(shown, std::optional(room));
}

}  // namespace
}  // namespace pelnix::testing
