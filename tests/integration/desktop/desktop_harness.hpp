#pragma once

// The application's back end in process, with a fresh data directory, against the stand-in
// service: what pelnix-headless runs, without the pipes.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/random.hpp"
#include "desktop/backend/desktop_backend.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"
#include "tests/support/fake_service.hpp"

namespace pelnix::testing {

struct Answer {
  bool known = true;  // false: the dispatcher did not know the command
  bool ok = false;
  std::string json;  // the reply or the rejection, as the page would receive it

  // The rejection's CommandError message, or the plain rejection text.
  std::string message() const {
    auto v = json::parse_json_value(std::string_view(json)).value();
    if (const auto* s = v.as_string()) return *s;
    const auto* m = v.find("message");
    return m && m->as_string() ? *m->as_string() : json;
  }
  bool expired() const {
    auto v = json::parse_json_value(std::string_view(json)).value();
    const auto* e = v.find("expired");
    return e && e->as_bool() && *e->as_bool();
  }
  json::Value value() const { return json::parse_json_value(std::string_view(json)).value(); }
};

class RecordingWindows final : public shell::PageWindows {
 public:
  void emit_all(std::string event, std::string payload) override { record(event, payload); }
  void emit_to(std::string, std::string event, std::string payload) override {
    record(event, payload);
  }
  // Recorded like emit_all while `main_open`, followed by ("raise:main", "") when asked for.
  void emit_while_main(std::string event, std::string payload, bool bring_main_forward) override {
    if (!main_open) return;
    record(event, payload);
    if (bring_main_forward) record("raise:main", "");
  }
  std::atomic<bool> main_open{true};
  void open_window(shell::PageWindowSpec window) override { record("open:" + window.label, ""); }
  void close_window(std::string label) override { record("close:" + label, ""); }
  // While `main_open`, the main window is on one full-HD monitor of scale 1. Pop-ups are
  // recorded like the windows above, and ("show:" label, "") when shown. Every question is
  // answered at once.
  void window_monitor(std::string,
                      shell::ShellAnswer<std::optional<shell::MonitorArea>> answer) override {
    if (!main_open) return answer(std::nullopt);
    answer(shell::MonitorArea{{0, 0, 1920, 1040}, 1.0});
  }
  void open_popup_window(shell::PopupWindowSpec window,
                         shell::ShellAnswer<Result<>> answer) override {
    record("open:" + window.label, "");
    if (popups_fail) return answer(fail("Could not open the window " + window.label + "."));
    answer({});
  }
  std::atomic<bool> popups_fail{false};
  void show_without_focus(std::string label, shell::ShellAnswer<Result<>> answer) override {
    record("show:" + label, "");
    answer({});
  }
  // Recorded as ("notice:" conversation, "TITLE|SENDER|TEXT"), ("link", URL) and ("open", PATH)
  // or ("show-in-folder", PATH); each opening succeeds.
  void show_message_notice(shell::MessageNotice notice) override {
    record("notice:" + notice.conversation, notice.title + "|" + notice.sender + "|" + notice.text);
  }
  void open_link(std::string url, shell::ShellAnswer<Result<>> answer) override {
    record("link", std::move(url));
    answer({});
  }
  void open_file(std::filesystem::path file, bool in_folder,
                 shell::ShellAnswer<Result<>> answer) override {
    record(in_folder ? "show-in-folder" : "open", file.string());
    answer({});
  }
  // Answers the next dialog with `choice` (none: cancelled; a choice starting with "/" is a
  // local path, anything else a location that is no local file); `before` runs first, on the
  // dialog's thread, while the command waits for the answer. Each dialog is recorded as
  // ("dialog:" owner, title) and kept whole in dialogs().
  std::optional<shell::DialogChoice> run_file_dialog(shell::FileDialog dialog) override {
    std::function<void()> before;
    std::optional<std::string> choice;
    {
      std::lock_guard g(m_);
      record_locked("dialog:" + dialog.owner, dialog.title);
      shown_.push_back(dialog);
      if (!dialogs_.empty()) {
        before = std::move(dialogs_.front().before);
        choice = std::move(dialogs_.front().choice);
        dialogs_.erase(dialogs_.begin());
      }
    }
    if (before) before();
    if (!choice) return std::nullopt;
    const bool local = choice->starts_with('/');
    return shell::DialogChoice{std::move(*choice), local};
  }
  void script_dialog(std::optional<std::string> choice, std::function<void()> before = {}) {
    std::lock_guard g(m_);
    dialogs_.push_back({std::move(choice), std::move(before)});
  }
  std::vector<shell::FileDialog> dialogs() {
    std::lock_guard g(m_);
    return shown_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard g(m_);
    return events_;
  }

 private:
  void record(std::string a, std::string b) {
    std::lock_guard g(m_);
    record_locked(std::move(a), std::move(b));
  }
  void record_locked(std::string a, std::string b) {
    events_.emplace_back(std::move(a), std::move(b));
  }
  struct ScriptedDialog {
    std::optional<std::string> choice;
    std::function<void()> before;
  };
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<ScriptedDialog> dialogs_;
  std::vector<shell::FileDialog> shown_;
};

// A data directory that is removed with the object.
struct DataDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelnix-desktop-" + random_alphanumeric(10));
  DataDir() { std::filesystem::create_directories(path); }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// The private-chat runtime of these tests finds no approved LAN interface, so nothing goes on
// the machine's own network.
inline std::shared_ptr<const desktop::PrivateLanSetup> no_lan_setup() {
  static const lan::LanEnvironment no_interfaces{
      [](const char*) { return std::optional<std::string>(); },
      []() -> Result<std::vector<lan::LanInterface>> { return std::vector<lan::LanInterface>{}; }};
  auto setup = std::make_shared<desktop::PrivateLanSetup>(*desktop::default_private_lan_setup());
  setup->environment = &no_interfaces;
  return setup;
}

// One application instance over a data directory: the back end as the application builds it,
// with a run time of two workers and a private chat that finds no LAN, behind recording windows.
class App {
 public:
  // `accepts_notifications`, when set, stands for the session's screen saver.
  explicit App(const std::filesystem::path& data_dir,
               std::string official = "https://chat.pelnix.app/",
               std::function<bool()> accepts_notifications = {})
      : backend_(data_dir, windows_, std::move(official),
                 desktop::DesktopBackend::TestSeams{
                     .workers = 2, .private_lan = lan_setup(std::move(accepts_notifications))}) {}
  // As the application's exit does: its exit task, then the back end's end.
  ~App() {
    std::promise<void> stopped;
    backend_.exit_task([&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
  }

  Answer call(std::string name, std::string args_json = "{}", std::string window = "main") {
    desktop::CommandCall c{std::move(name), std::move(window),
                           desktop::JsonArgs{std::move(args_json)}};
    return send(c);
  }
  Answer call_raw(std::string name, std::vector<std::uint8_t> body,
                  std::vector<std::pair<std::string, std::string>> headers) {
    desktop::CommandCall c{std::move(name), "main",
                           desktop::RawBody{std::move(body), std::move(headers)}};
    return send(c);
  }

  // A call whose page has gone by the time its answer comes, as after a reload or a crash of
  // the web process: what the command keeps then is kept, and the answer is returned as well.
  Answer call_from_gone_page(std::string name, std::string args_json) {
    desktop::CommandCall c{std::move(name), "main", desktop::JsonArgs{std::move(args_json)}};
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    desktop::CommandReply reply{desktop::CommandReply::DeliverOrKeep{
        [promise](desktop::CommandReply::Outcome o, std::string json,
                  desktop::CommandReply::Unclaimed unclaimed) {
          if (unclaimed) unclaimed();
          promise->set_value(
              Answer{true, o == desktop::CommandReply::Outcome::resolved, std::move(json)});
        }}};
    if (!backend_.invoke(c, reply)) return Answer{false, false, {}};
    return future.get();
  }

  desktop::Desktop& desktop() { return backend_.desktop(); }
  RecordingWindows& windows() { return windows_; }
  runtime::Runtime& rt() { return backend_.rt(); }

 private:
  Answer send(desktop::CommandCall& c) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    desktop::CommandReply reply([promise](desktop::CommandReply::Outcome o, std::string json) {
      promise->set_value(
          Answer{true, o == desktop::CommandReply::Outcome::resolved, std::move(json)});
    });
    if (!backend_.invoke(c, reply)) return Answer{false, false, {}};
    return future.get();
  }

  static std::shared_ptr<const desktop::PrivateLanSetup> lan_setup(std::function<bool()> accepts) {
    if (!accepts) return no_lan_setup();
    auto setup = std::make_shared<desktop::PrivateLanSetup>(*no_lan_setup());
    setup->accepts_notifications = std::move(accepts);
    return setup;
  }

  // Declared first, so that they go after the back end that emits to them.
  RecordingWindows windows_;
  desktop::DesktopBackend backend_;
};

// Secrets at rest go to a key file in a temporary configuration folder, never to the
// developer's keyring.
// Register it once per test program with ::testing::AddGlobalTestEnvironment.
class PrivateKeyHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path / "config");
    setenv("XDG_CONFIG_HOME", (dir_.path / "config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelnix-test-bus", 1);
  }

 private:
  DataDir dir_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string json_str(std::string_view s) {
  return json::write_json_value(json::Value(s));
}

}  // namespace pelnix::testing
