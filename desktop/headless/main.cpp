// pelnix-headless: the application's back end, built as the GTK shell builds it, without
// windows, driven by JSON lines on standard input, answering in JSON lines on standard output.
// The protocol is documented in tests/README.md.

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/base64.hpp"
#include "core/util/private_files.hpp"
#include "core/util/secure_zero.hpp"
#include "desktop/backend/desktop_backend.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"
#include "desktop/state/session.hpp"
#include "desktop/state/window_events.hpp"
#include "platform/crash_dumps.hpp"
#include "platform/file_lock.hpp"
#include "platform/heap.hpp"

#ifndef PELNIX_DEFAULT_SERVER
#define PELNIX_DEFAULT_SERVER "https://chat.pelnix.app/"
#endif

namespace pelnix::headless {

namespace {

using json::Value;

// One writer of standard output for every thread.
class Output {
 public:
  void line(const Value& v) { text(json::write_json_value(v)); }
  void text(const std::string& text) {
    std::lock_guard g(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

Value object(std::initializer_list<std::pair<std::string, Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.insert_or_assign(k, v);
  return Value(std::move(o));
}

// A line that carries a JSON text as produced: the reply keeps its own key order.
std::string spliced(std::string_view key, const Value& id, std::string_view label,
                    const std::string& json) {
  std::string out = "{\"";
  out += key;
  out += "\":";
  out += json::write_json_value(id);
  out += ",\"";
  out += label;
  out += "\":";
  out += json;
  out += "}";
  return out;
}

// Events go to standard output as {"event": NAME, "payload": VALUE}. The main window's state
// is what the test scripted (at first shown and not minimized); other windows are remembered by
// label, and their opening and closing are reported as {"window": ...} lines.
class HeadlessWindows final : public shell::PageWindows {
 public:
  explicit HeadlessWindows(Output& out) : out_(out) {
    main_.exists = true;
    main_.visible = true;
    main_.minimized = false;
  }
  void emit_all(std::string event, std::string payload_json) override { emit(event, payload_json); }
  void emit_to(std::string, std::string event, std::string payload_json) override {
    emit(event, payload_json);
  }
  void emit_while_main(std::string event, std::string payload_json,
                       bool bring_main_forward) override {
    {
      std::lock_guard g(windows_mutex_);
      if (!main_.exists) return;
      if (bring_main_forward) {
        main_.visible = true;
        main_.minimized = false;
      }
    }
    emit(event, payload_json);
    if (bring_main_forward)
      out_.line(
          object({{"window", object({{"label", Value("main")}, {"action", Value("forward")}})}}));
  }
  void open_window(shell::PageWindowSpec window) override { (void)opened(window); }
  // The main window is on one full-HD monitor of scale 1; a pop-up is reported like any other
  // window, in logical pixels, and counts as shown from the start. Every question is answered at
  // once.
  void window_monitor(std::string label,
                      shell::ShellAnswer<std::optional<shell::MonitorArea>> answer) override {
    if (!state_of(label).exists) return answer(std::nullopt);
    answer(shell::MonitorArea{{0, 0, 1920, 1040}, 1.0});
  }
  void open_popup_window(shell::PopupWindowSpec popup,
                         shell::ShellAnswer<Result<>> answer) override {
    const auto logical = [&popup](int physical) {
      return static_cast<int>(physical / popup.scale);
    };
    if (!opened(
            {popup.label, popup.title, logical(popup.frame.width), logical(popup.frame.height)}))
      return answer(fail("The window " + popup.label + " is open already."));
    answer({});
  }
  void show_without_focus(std::string label, shell::ShellAnswer<Result<>> answer) override {
    if (!state_of(label).exists)
      return answer(fail("Could not show the window " + label + ": it is not open."));
    answer({});
  }
  void close_window(std::string label) override {
    {
      std::lock_guard g(windows_mutex_);
      if (open_.erase(label) == 0) return;
    }
    out_.line(object({{"window", object({{"label", Value(label)}, {"action", Value("close")}})}}));
  }
  void window_state(std::string label, shell::ShellAnswer<shell::WindowState> answer) override {
    answer(state_of(label));
  }
  // Hidden to the tray: still there, no longer shown.
  void hide_main() {
    std::lock_guard g(windows_mutex_);
    if (main_.exists) main_.visible = false;
  }
  // The main window as the window system would report it from now on.
  void script_main_window(shell::WindowState state) {
    std::lock_guard g(windows_mutex_);
    main_ = state;
  }
  // Reports the dialog as a {"dialog": ...} line, then gives the next scripted answer: its first
  // path, its URI (a choice that is no local file), or a cancel for an empty list or none scripted.
  std::optional<shell::DialogChoice> run_file_dialog(shell::FileDialog dialog) override {
    out_.line(object({{"dialog", object({{"kind", Value(shell::file_dialog_kind_name(dialog.kind))},
                                         {"title", Value(dialog.title)},
                                         {"owner", Value(dialog.owner)},
                                         {"proposed_name", Value(dialog.proposed_name)}})}}));
    std::lock_guard g(dialogs_mutex_);
    if (dialogs_.empty()) return std::nullopt;
    std::optional<shell::DialogChoice> answer = std::move(dialogs_.front());
    dialogs_.pop_front();
    return answer;
  }
  void script_dialog(std::optional<shell::DialogChoice> answer) {
    std::lock_guard g(dialogs_mutex_);
    dialogs_.push_back(std::move(answer));
  }

 private:
  shell::WindowState state_of(const std::string& label) const {
    std::lock_guard g(windows_mutex_);
    if (label == "main") return main_;
    if (!open_.contains(label)) return {};
    return {true, true, false};
  }
  void emit(const std::string& event, const std::string& payload) {
    out_.text(spliced("event", Value(event), "payload", payload));
  }
  bool opened(const shell::PageWindowSpec& window) {
    {
      std::lock_guard g(windows_mutex_);
      if (window.label == "main" || !open_.insert(window.label).second) return false;
    }
    out_.line(object(
        {{"window", object({{"label", Value(window.label)},
                            {"action", Value("open")},
                            {"title", Value(window.title)},
                            {"width", Value(static_cast<std::int64_t>(window.width))},
                            {"height", Value(static_cast<std::int64_t>(window.height))}})}}));
    return true;
  }
  Output& out_;
  mutable std::mutex windows_mutex_;
  shell::WindowState main_;
  std::set<std::string> open_;
  std::mutex dialogs_mutex_;
  std::deque<std::optional<shell::DialogChoice>> dialogs_;
};

// Counts the calls still waiting for their answer, so the end of input can wait for them.
class InFlight {
 public:
  void add() {
    std::lock_guard g(m_);
    ++n_;
  }
  void done() {
    std::lock_guard g(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Standard input line by line, or until SIGTERM, which a session's logout sends: the driver then
// ends as at the end of input, through the exit task. What was read is wiped as it is handed on
// and before the buffer that held it goes: a line may carry a password or an API key.
class LineReader {
 public:
  explicit LineReader(int stop_fd) : stop_fd_(stop_fd) {}
  ~LineReader() { secure_clear(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its newline; false at the end of input or once SIGTERM has come.
  bool next(std::string& line) {
    for (;;) {
      if (const auto end = buffer_.find('\n', start_); end != std::string::npos) {
        take(line, end);
        start_ = end + 1;
        return true;
      }
      compact();
      std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((fds[1].revents & POLLIN) != 0) return false;
      std::array<char, 16384> chunk{};
      const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the end of input; a last line without its newline still counts
        if (start_ == buffer_.size()) return false;
        take(line, buffer_.size());
        start_ = buffer_.size();
        return true;
      }
      append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      secure_zero(chunk.data(), chunk.size());
    }
  }

 private:
  void take(std::string& line, std::size_t end) {
    secure_clear(line);
    line.assign(buffer_, start_, end - start_);
  }
  // The unread rest to the front, the bytes it leaves behind wiped.
  void compact() {
    if (start_ == 0) return;
    const std::size_t rest = buffer_.size() - start_;
    std::memmove(buffer_.data(), buffer_.data() + start_, rest);
    secure_zero(buffer_.data() + rest, start_);
    buffer_.resize(rest);
    start_ = 0;
  }
  // A buffer that has to grow is copied into a larger one and wiped, never left to realloc.
  void append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > buffer_.capacity()) {
      std::string larger;
      larger.reserve(std::max(2 * buffer_.capacity(), buffer_.size() + bytes.size()));
      larger.assign(buffer_);
      secure_clear(buffer_);
      buffer_.swap(larger);
    }
    buffer_.append(bytes);
  }

  int stop_fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// SIGTERM blocked in every thread (the run time's inherit the mask) and read from a descriptor.
int termination_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC);
}

int run() {
  // First of all, so that a SIGTERM from now on is the driver's to handle.
  const int stop_fd = termination_fd();
  if (stop_fd < 0) {
    std::fprintf(stderr, "Could not start Pelnix: %s\n", std::strerror(errno));
    return 1;
  }
  // As the desktop application does, before anything that could hold a secret.
  (void)platform::keep_memory_out_of_crash_dumps();
  platform::return_large_blocks_to_the_system();
  // The driver always runs on a data directory of the test's own.
  const char* dir = std::getenv("PELNIX_DATA_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "Could not start Pelnix: PELNIX_DATA_DIR must name the data directory\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::path data_dir = std::filesystem::absolute(dir, ec);
  if (!ec) ec = make_private_folder(data_dir);
  if (ec) {
    std::fprintf(stderr, "Could not start Pelnix: %s\n", ec.message().c_str());
    return 1;
  }
  auto lock = platform::FileLock::try_lock(data_dir / "instance.lock");
  if (!lock) {
    std::fprintf(stderr, "Another Pelnix instance is already using this data directory.\n");
    return 1;
  }

  // Before the back end, so that the answers its end still gives find them.
  Output out;
  InFlight in_flight;
  HeadlessWindows windows(out);
  desktop::DesktopBackend backend(data_dir, windows, PELNIX_DEFAULT_SERVER);
  bool exit_now = false;

  std::string line;
  LineReader input(stop_fd);
  Result<Value> parsed;
  // A line may carry a password or an API key (the arguments of a login, of a key's test): the
  // line and what was read from it are wiped once it has been handed on, before the next.
  struct WipeLine {
    std::string& line;
    Result<Value>& parsed;
    ~WipeLine() {
      secure_clear(line);
      if (parsed) json::wipe_strings(*parsed);
    }
  };
  while (input.next(line)) {
    WipeLine wipe{line, parsed};
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    parsed = json::parse_json_value(std::string_view(line));
    if (!parsed || parsed->as_object() == nullptr) {
      out.line(object({{"error", Value("headless: each line must be one JSON object")}}));
      continue;
    }
    const Value& msg = *parsed;
    Value id = msg.find("id") ? *msg.find("id") : Value();

    if (const Value* script = msg.find("script"); script && script->as_string()) {
      std::vector<std::filesystem::path> paths;
      if (const Value* list = msg.find("paths"); list && list->as_array())
        for (const auto& p : *list->as_array())
          if (p.as_string()) paths.emplace_back(*p.as_string());
      const std::string& kind = *script->as_string();
      if (kind == "drop") {
        backend.main_window_drop(paths);
      } else if (kind == "dialog") {
        // The answer of the next native dialog.
        std::optional<shell::DialogChoice> answer;
        if (const Value* uri = msg.find("uri"); uri && uri->as_string())
          answer = shell::DialogChoice{*uri->as_string(), false};
        else if (!paths.empty())
          answer = shell::DialogChoice{paths.front().native(), true};
        windows.script_dialog(std::move(answer));
      } else if (kind == "window_state") {
        // A question the window system could not answer is left out of the line.
        shell::WindowState scripted;
        const Value* exists = msg.find("exists");
        scripted.exists = !(exists && exists->as_bool() && !*exists->as_bool());
        if (const Value* v = msg.find("visible"); v && v->as_bool())
          scripted.visible = *v->as_bool();
        if (const Value* v = msg.find("minimized"); v && v->as_bool())
          scripted.minimized = *v->as_bool();
        if (!scripted.exists) scripted.visible = scripted.minimized = std::nullopt;
        windows.script_main_window(scripted);
      } else if (kind == "close") {
        backend.main_window_close([&] { windows.hide_main(); }, [&] { exit_now = true; });
      }
      out.line(object({{"id", id}, {"ok", Value()}}));
      if (exit_now) break;
      continue;
    }

    const Value* command = msg.find("command");
    if (command == nullptr || command->as_string() == nullptr) {
      out.line(object(
          {{"id", id}, {"error", Value("headless: a line needs \"command\" or \"script\"")}}));
      continue;
    }
    desktop::CommandCall call;
    call.name = *command->as_string();
    const Value* window = msg.find("window");
    call.window = window && window->as_string() ? *window->as_string() : "main";
    if (const Value* raw = msg.find("raw")) {
      desktop::RawBody body;
      auto bytes = base64_decode(raw->as_string() ? *raw->as_string() : "");
      if (!bytes) {
        out.line(object({{"id", id}, {"error", Value("headless: \"raw\" is not base64")}}));
        continue;
      }
      body.bytes = std::move(*bytes);
      if (const Value* headers = msg.find("headers"); headers && headers->as_object())
        for (const auto& member : *headers->as_object())
          if (member.value.as_string())
            body.headers.emplace_back(member.name, *member.value.as_string());
      call.body = std::move(body);
    } else {
      const Value* args = msg.find("args");
      // Room for the whole text from the start: a buffer that grew would leave a part behind.
      std::string text;
      text.reserve(2 * line.size() + 2);
      if (args)
        json::write_json_value(*args, text);
      else
        text = "{}";
      call.body = desktop::JsonArgs{std::move(text)};
    }

    in_flight.add();
    desktop::CommandReply reply(
        [&out, &in_flight, id](desktop::CommandReply::Outcome outcome, const std::string& json) {
          bool ok = outcome == desktop::CommandReply::Outcome::resolved;
          out.text(spliced("id", id, ok ? "ok" : "error", json));
          in_flight.done();
        });
    if (!backend.invoke(call, reply)) {
      reply.reject(json::write_json_value(Value("unknown command `" + call.name + "`")));
    }
  }
  // The answers still to come are given first, after SIGTERM too: a call whose request is under
  // way holds the state's locks until its request ends, and its frame is not among the run time's
  // pending work that the back end's end drops.
  in_flight.wait_idle();
  // The exit task, as the shell runs it, at the end of input too: then the back end's end.
  std::promise<void> stopped;
  backend.exit_task([&stopped] { stopped.set_value(); });
  stopped.get_future().wait();
  return 0;
}

}  // namespace

}  // namespace pelnix::headless

// An exception nothing expects ends the driver with the runtime's message, which is what the
// tests that run it should see.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main() {
  return pelnix::headless::run();
}
