#pragma once

// What a front end of the page (the GTK shell, the headless driver) hands to the dispatcher,
// and how the dispatcher answers. Free of GTK, WebKit and Asio so that both sides include it
// cheaply.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/secure_zero.hpp"

namespace pelnix::desktop {

// A JSON call: the page's argument object, as the JSON text the page's JSON.stringify wrote
// ("{}" when the page passed none). The dispatcher reads it whole. It may hold a password or an
// API key, so it is wiped before it goes back to the heap.
struct JsonArgs {
  std::string text;

  JsonArgs() = default;
  explicit JsonArgs(std::string json) : text(std::move(json)) {}
  JsonArgs(JsonArgs&& other) noexcept : text(std::move(other.text)) { secure_clear(other.text); }
  JsonArgs& operator=(JsonArgs&& other) noexcept {
    if (this != &other) {
      secure_clear(text);
      text = std::move(other.text);
      secure_clear(other.text);
    }
    return *this;
  }
  ~JsonArgs() { secure_clear(text); }
};

// The header of a secret call, naming the argument its body carries after a NUL byte.
inline constexpr std::string_view kSecretHeader = "pelnix-secret";

// A raw-body call: the body bytes as sent, and every request header with its name in lower case
// ("pelnix-profile-image", "pelnix-conversation", ...), in arrival order. The bytes are wiped
// before they go back to the heap, as a JSON call's text is.
struct RawBody {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::string, std::string>> headers;

  RawBody() = default;
  RawBody(std::vector<std::uint8_t> body,
          std::vector<std::pair<std::string, std::string>> request_headers)
      : bytes(std::move(body)), headers(std::move(request_headers)) {}
  RawBody(RawBody&& other) noexcept = default;
  RawBody& operator=(RawBody&& other) noexcept {
    if (this != &other) {
      secure_clear(bytes);
      bytes = std::move(other.bytes);
      headers = std::move(other.headers);
    }
    return *this;
  }
  ~RawBody() { secure_clear(bytes); }

  // The value of the first header called `name` (lower case), or null.
  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

struct CommandCall {
  std::string name;    // the command name exactly as the page sent it
  std::string window;  // label of the calling window ("main", "private-invitation", ...)
  std::variant<JsonArgs, RawBody> body;

  bool is_raw() const { return std::holds_alternative<RawBody>(body); }
};

// The answer to one call. Move-only; answer it exactly once, from any thread: the front end
// takes the answer back to its own thread. A second answer is ignored; a reply destroyed without
// an answer rejects the call, so a page never waits for ever on a lost task.
//
// A page can go away while its call runs (it loads again, its web process dies). A command whose
// outcome must not be lost with it says what to keep (`keep_if_unclaimed`); a front end that can
// tell that the calling page is gone by the time the answer reaches it runs that instead of
// dropping the answer. A front end whose page cannot go away ignores it.
class CommandReply {
 public:
  enum class Outcome { resolved, rejected };
  using Unclaimed = std::move_only_function<void()>;
  using Deliver = std::move_only_function<void(Outcome, std::string json)>;
  using DeliverOrKeep = std::move_only_function<void(Outcome, std::string json, Unclaimed)>;

  explicit CommandReply(Deliver deliver)
      : deliver_(
            [deliver = std::move(deliver)](Outcome outcome, std::string json, Unclaimed) mutable {
              deliver(outcome, std::move(json));
            }) {}
  explicit CommandReply(DeliverOrKeep deliver) : deliver_(std::move(deliver)) {}
  // A moved-from reply is answered: it neither answers again nor rejects when destroyed.
  CommandReply(CommandReply&& other) noexcept
      : deliver_(std::move(other.deliver_)), unclaimed_(std::move(other.unclaimed_)) {
    other.deliver_ = nullptr;
  }
  CommandReply& operator=(CommandReply&& other) noexcept {
    if (this != &other) {
      abandon();
      deliver_ = std::move(other.deliver_);
      unclaimed_ = std::move(other.unclaimed_);
      other.deliver_ = nullptr;
    }
    return *this;
  }
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply() { abandon(); }

  // What to do with the outcome when the answer finds its page gone; set before answering.
  void keep_if_unclaimed(Unclaimed keep) { unclaimed_ = std::move(keep); }

  // The command's result as JSON text; "null" for a command without a result.
  void resolve(std::string json) { answer(Outcome::resolved, std::move(json)); }
  // The failure as JSON text: the CommandError object of a command that ran and failed, or a
  // JSON string holding the plain text of a call that was refused before its body ran.
  void reject(std::string json) { answer(Outcome::rejected, std::move(json)); }

  bool answered() const { return !deliver_; }

 private:
  void answer(Outcome outcome, std::string json) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(outcome, std::move(json), std::move(unclaimed_));
  }
  void abandon() { answer(Outcome::rejected, "\"The command ended without an answer.\""); }

  DeliverOrKeep deliver_;
  Unclaimed unclaimed_;
};

// The dispatcher as a front end sees it. Called on the front end's main thread, once per call.
class CommandSink {
 public:
  virtual ~CommandSink() = default;

  // Returns false for an unknown command name, leaving `reply` untouched: the front end then
  // rejects the call with its own text. For a known name it takes `reply` (moves it out) and
  // has answered it, or handed it to the task that will, by the time it returns.
  virtual bool invoke(CommandCall& call, CommandReply& reply) = 0;
};

}  // namespace pelnix::desktop
