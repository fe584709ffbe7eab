// The invitation pop-up: where it goes on a monitor, and how opening and showing it follow the
// decision asked again just before it is shown.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "desktop/private_runtime/invitation_window.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "private_runtime_fixture.hpp"

namespace pelnix::testing {
namespace {

using shell::Rect;

bool same(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(InvitationWindowPlace, BottomRightOfTheWorkAreaInPhysicalPixels) {
  struct Case {
    const char* what;
    Rect work;
    double scale;
    bool tall;
    Rect frame;
  };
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
      {"a second monitor, right of and above the first", {1920, -200, 1280, 984}, 1.0, false, {2848, 560, 336, 208}},
      {"a monitor left of the primary", {-2560, 0, 2560, 1400}, 2.0, false, {-704, 952, 672, 416}},
      {"a scale that is no number", {0, 0, 1920, 1040}, std::nan(""), false, {1920, 1040, 0, 0}},
  };
  for (const Case& c : cases) {
    const Rect got = desktop::invitation_window_place(c.work, c.scale, c.tall);
    EXPECT_TRUE(same(got, c.frame)) << c.what << ": " << got.x << "," << got.y << " " << got.width << "x"
                                    << got.height;
  }
}

// Windows whose answers the test sets; every request is recorded in order.
class ScriptedWindows final : public shell::PageWindows {
 public:
  void emit_all(std::string, std::string) override {}
  void emit_to(std::string, std::string, std::string) override {}
  void open_window(shell::PageWindowSpec) override {}
  void close_window(std::string label) override { calls.push_back("close " + label); }
  void window_monitor(std::string label, shell::ShellAnswer<std::optional<shell::MonitorArea>> answer) override {
    calls.push_back("monitor " + label);
    answer(monitor);
  }
  void open_popup_window(shell::PopupWindowSpec window, shell::ShellAnswer<Result<>> answer) override {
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

  std::optional<shell::MonitorArea> monitor = shell::MonitorArea{{1920, 0, 2880, 1560}, 1.5};
  bool build = true;
  bool show = true;
  std::optional<shell::PopupWindowSpec> opened;
  std::vector<std::string> calls;
};

class InvitationWindowOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto setup = std::make_shared<desktop::PrivateLanSetup>(*no_lan_setup());
    setup->invitation_window_label = [this](shell::PageWindows&,
                                            desktop::Desktop&) -> runtime::awaitable<std::optional<std::string>> {
      std::optional<std::string> next = labels.empty() ? std::nullopt : labels.front();
      if (!labels.empty()) labels.pop_front();
      co_return next;
    };
    desktop.private_lan = setup;
  }
  Result<> open(bool tall) { return wait_for(rt, desktop::open_invitation_window(windows, desktop, tall)); }

  runtime::Runtime rt{1};
  DataDir data;
  desktop::Desktop desktop{data.path, "https://pelnix.invalid", no_lan_setup()};
  ScriptedWindows windows;
  std::deque<std::optional<std::string>> labels;
};

using Calls = std::vector<std::string>;

TEST_F(InvitationWindowOpen, IsBuiltOnTheMainWindowsMonitorAndShownWhileItMayStillPopUp) {
  labels = {desktop::kInvitationWindow};
  ASSERT_TRUE(open(true));
  EXPECT_EQ(windows.calls, (Calls{"monitor main", "open private-invitation Pelnix", "show private-invitation"}));
  ASSERT_TRUE(windows.opened);
  EXPECT_TRUE(same(windows.opened->frame, {1920 + 2352, 1122, 504, 414}));
  EXPECT_EQ(windows.opened->scale, 1.5);
}

TEST_F(InvitationWindowOpen, ClosesTheNewWindowInsteadWhenTheDecisionChanged) {
  for (const auto& now : {std::optional<std::string>("main"), std::optional<std::string>()}) {
    windows.calls.clear();
    labels = {now};
    EXPECT_TRUE(open(false));
    EXPECT_EQ(windows.calls, (Calls{"monitor main", "open private-invitation Pelnix", "close private-invitation"}))
        << now.value_or("none");
  }
}

TEST_F(InvitationWindowOpen, NothingWithoutAMonitorAndNoWindowLeftByAFailure) {
  windows.monitor.reset();
  EXPECT_TRUE(open(false));
  EXPECT_EQ(windows.calls, Calls{"monitor main"});

  windows.monitor = shell::MonitorArea{{0, 0, 1920, 1040}, 1.0};
  windows.calls.clear();
  windows.show = false;
  labels = {desktop::kInvitationWindow};
  auto shown = open(false);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "Could not show the window.");
  EXPECT_EQ(windows.calls,
            (Calls{"monitor main", "open private-invitation Pelnix", "show private-invitation", "close private-invitation"}));

  // A window that could not be built is not there to close (one of that label may be, and stays).
  windows.calls.clear();
  windows.build = false;
  EXPECT_FALSE(open(false));
  EXPECT_EQ(windows.calls, (Calls{"monitor main", "open private-invitation Pelnix"}));
}

TEST_F(PrivateRuntimeTest, AnInvitationWhoseWindowFailedToOpenIsTriedAgain) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const Uuid room = Uuid::new_v4();
  private_chat::JoinedRoom joined;
  joined.summary.id = room;
  joined.summary.phase = records::PrivatePhase::Invited;
  runtime->service->lock_sessions()->joined.emplace(room, std::move(joined));
  label = desktop::kInvitationWindow;
  std::optional<Uuid> shown;
  const auto tick = [&] { wait_for(app->rt(), desktop::run_invitation_pass(app->windows(), app->desktop(), shown)); };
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
  EXPECT_EQ(count("open:private-invitation"), 2);
  EXPECT_EQ(count("show:private-invitation"), 1);
  EXPECT_EQ(shown, std::optional(room));
}

}  // namespace
}  // namespace pelnix::testing
