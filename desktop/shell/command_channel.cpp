// The page's two ways to the dispatcher: JSON calls through the script message handler with
// reply, and raw-body calls as POSTs to the page origin's raw call path. Both check that the call
// comes from one of our page windows while it shows the page origin, and both answer on the main
// thread with the envelope {"ok": value} or {"error": value} that the bridge unwraps.

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "core/util/secure_zero.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/page_copies.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr const char* kHandlerName = "pelnix";
constexpr std::string_view kMalformedCall = "The call is malformed.";
// A secret call whose secret is the text of a secret field the shell holds (secret_fields.cpp):
// the page sends the JSON text of the other arguments alone, and the field's text is added here
// after the NUL byte, as a page that held the secret itself would have sent it.
constexpr std::string_view kSecretFieldHeader = "pelnix-secret-field";

using desktop::CommandCall;
using desktop::CommandReply;

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

std::string envelope(CommandReply::Outcome outcome, const std::string& json) {
  return (outcome == CommandReply::Outcome::resolved ? "{\"ok\":" : "{\"error\":") + json + "}";
}

void dispatch(Shell& shell, CommandCall call, CommandReply reply) {
  std::string name = call.name;
  if (!shell.backend.commands->invoke(call, reply)) {
    reply.reject(json_quote("unknown command `" + name + "`"));
  }
}

// --- JSON calls -------------------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  PageWindow* window = shell.window_of(content);
  // The page that calls; an answer that finds another one (or none) there keeps what it must.
  std::string label = window != nullptr ? window->label : std::string();
  std::uint64_t generation = window != nullptr ? window->page_generation : 0;
  CommandReply answer{CommandReply::DeliverOrKeep{
      [weak = shell.weak_from_this(), held = ReplyPtr(webkit_script_message_reply_ref(reply)),
       context = retain(jsc_value_get_context(message)), label = std::move(label),
       generation](CommandReply::Outcome outcome, const std::string& json,
                   CommandReply::Unclaimed unclaimed) mutable {
        post_to_shell(weak, [held = std::move(held), context = std::move(context),
                             text = envelope(outcome, json), label = std::move(label), generation,
                             unclaimed = std::move(unclaimed)](Shell& s) mutable {
          PageWindow* now = s.find_window(label);
          if (unclaimed && (now == nullptr || now->page_generation != generation)) {
            unclaimed();
            return;
          }
          GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
          webkit_script_message_reply_return_value(held.get(), value.get());
        });
      }}};

  if (!shows_page_origin(window)) {
    answer.reject(json_quote(kForeignCall));
    return TRUE;
  }
  std::optional<std::string> name;
  std::optional<std::string> args;
  if (jsc_value_is_object(message)) {
    name = string_property(message, "name");
    args = string_property(message, "args");
  }
  if (!name || !args) {
    answer.reject(json_quote(kMalformedCall));
    return TRUE;
  }
  dispatch(shell, CommandCall{std::move(*name), window->label, desktop::JsonArgs{std::move(*args)}},
           std::move(answer));
  return TRUE;
}

// --- Raw-body calls ---------------------------------------------------------------------------

void answer_raw(WebKitURISchemeRequest* request, CommandReply::Outcome outcome,
                const std::string& json) {
  std::string text = envelope(outcome, json);
  finish_scheme_request(request, 200, "application/json", {{"Cache-Control", "no-store"}},
                        text_body(text));
}

void dispatch_raw(Shell& shell, GObjectPtr<WebKitURISchemeRequest> request, CommandCall call) {
  CommandReply reply([weak = shell.weak_from_this(), held = std::move(request)](
                         CommandReply::Outcome outcome, std::string json) mutable {
    post_to_shell(weak, [held = std::move(held), outcome, json = std::move(json)](Shell&) {
      answer_raw(held.get(), outcome, json);
    });
  });
  dispatch(shell, std::move(call), std::move(reply));
}

// A body being read: chunk by chunk into a buffer of its own, wiped after each chunk and at the
// end, then into a wiping memory stream. (A splice would read through a buffer of GIO's, freed
// with the body's last bytes in it: a secret call's password among them.)
struct PendingBody {
  std::weak_ptr<Shell> shell;
  GObjectPtr<WebKitURISchemeRequest> request;
  CommandCall call;
  GObjectPtr<GInputStream> body;
  GObjectPtr<GOutputStream> memory;
  std::array<std::uint8_t, 8192> chunk{};

  PendingBody(std::weak_ptr<Shell> s, GObjectPtr<WebKitURISchemeRequest> r, CommandCall c,
              GObjectPtr<GInputStream> b)
      : shell(std::move(s)),
        request(std::move(r)),
        call(std::move(c)),
        body(std::move(b)),
        memory(new_wiping_memory_stream()) {}
  PendingBody(const PendingBody&) = delete;
  PendingBody& operator=(const PendingBody&) = delete;
  ~PendingBody() { secure_zero(chunk.data(), chunk.size()); }
};

void on_chunk_read(GObject* source, GAsyncResult* result, gpointer data);

// The body of `raw` from the `size` bytes at `begin`, with the text of the secret field the call
// names after them; false (the request answered) when the call cannot be taken.
bool take_body(Shell& shell, WebKitURISchemeRequest* request, desktop::RawBody& raw,
               const std::uint8_t* begin, std::size_t size) {
  const std::string* field = raw.header(kSecretFieldHeader);
  if (field == nullptr) {
    if (begin != nullptr) raw.bytes.assign(begin, begin + size);
    return true;
  }
  PageWindow* window = shell.window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!shows_page_origin(window)) {
    finish_scheme_request(request, 403, "text/plain", {}, text_body(kForeignCall));
    return false;
  }
  const bool has_nul = begin != nullptr && std::find(begin, begin + size, 0) != begin + size;
  if (raw.header(desktop::kSecretHeader) == nullptr || has_nul) {
    finish_scheme_request(request, 400, "text/plain", {}, text_body(kMalformedCall));
    return false;
  }
  const std::string_view secret = secret_field_text(*window, *field);
  // Sized once for all of it: a buffer that grew would leave the secret behind in the old one.
  raw.bytes.reserve(size + 1 + secret.size());
  if (begin != nullptr) raw.bytes.assign(begin, begin + size);
  raw.bytes.push_back(0);
  raw.bytes.insert(raw.bytes.end(), secret.begin(), secret.end());
  return true;
}

void read_chunk(std::unique_ptr<PendingBody> pending) {
  PendingBody* reading = pending.release();
  g_input_stream_read_async(reading->body.get(), reading->chunk.data(), reading->chunk.size(),
                            G_PRIORITY_DEFAULT, nullptr, on_chunk_read, reading);
}

void on_chunk_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingBody> pending(static_cast<PendingBody*>(data));
  GError* error = nullptr;
  const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  auto shell = pending->shell.lock();
  if (!shell) {
    g_clear_error(&error);
    return;
  }
  if (read > 0 && g_output_stream_write_all(pending->memory.get(), pending->chunk.data(),
                                            static_cast<gsize>(read), nullptr, nullptr, &error)) {
    secure_zero(pending->chunk.data(), static_cast<std::size_t>(read));
    read_chunk(std::move(pending));
    return;
  }
  if (error != nullptr) {
    g_error_free(error);
    finish_scheme_request(pending->request.get(), 400, "text/plain", {}, text_body(kMalformedCall));
    return;
  }
  (void)g_input_stream_close(pending->body.get(), nullptr, nullptr);
  auto* memory = G_MEMORY_OUTPUT_STREAM(pending->memory.get());
  auto* begin = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(memory));
  std::size_t size = g_memory_output_stream_get_data_size(memory);
  auto& raw = std::get<desktop::RawBody>(pending->call.body);
  if (!take_body(*shell, pending->request.get(), raw, begin, size)) return;
  dispatch_raw(*shell, std::move(pending->request), std::move(pending->call));
}

}  // namespace

bool shows_page_origin(const PageWindow* window) {
  if (window == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(window->web_view);
  return uri != nullptr && is_page_origin(uri);
}

void install_command_channel(Shell& shell, PageWindow& window) {
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content,
                                                                         kHandlerName, nullptr);
  g_signal_connect(window.content, "script-message-with-reply-received::pelnix",
                   G_CALLBACK(on_script_message), &shell);
}

void handle_raw_call(Shell& shell, WebKitURISchemeRequest* request) {
  PageWindow* window = shell.window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!shows_page_origin(window)) {
    finish_scheme_request(request, 403, "text/plain", {}, text_body(kForeignCall));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    finish_scheme_request(request, 405, "text/plain", {}, text_body("Method not allowed"));
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string escaped(path.substr(kRawCallPath.size()));
  char* name = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (name == nullptr) {
    finish_scheme_request(request, 400, "text/plain", {}, text_body(kMalformedCall));
    return;
  }
  CommandCall call{name, window->label, desktop::RawBody{{}, request_headers(request)}};
  g_free(name);

  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) {
    if (!take_body(shell, request, std::get<desktop::RawBody>(call.body), nullptr, 0)) return;
    dispatch_raw(shell, retain(request), std::move(call));
    return;
  }
  // The body may be a stream WebKit fills later, so it is read without blocking the loop.
  read_chunk(std::make_unique<PendingBody>(shell.weak_from_this(), retain(request), std::move(call),
                                           GObjectPtr<GInputStream>(body)));
}

}  // namespace pelnix::shell
