// open_link, notify_message, show_unread and set_message_notices: what the desktop shows of the
// account outside the page. A link opens in the desktop's own application for it, and only an
// http, https or mailto one: the page's word is checked again here. A new message's notification
// follows the settings and is muted as an invitation's pop-up is, in quiet mode and while the
// session's screen saver is active.

#include "core/json/command.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/private_runtime/window_questions.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> open_link(CommandEnv& env) {
  auto url = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "url"));
  if (!shell::is_external_link(url))
    co_return fail("Only web (http, https) and mail (mailto) links open.");
  PELNIX_CO_TRY_VOID(co_await ask_open_link(env.app, std::move(url)));
  co_return json::encode_reply();
}

// The page tells of a new message from someone else in a conversation the user is not reading.
awaitable<Result<std::string>> notify_message(CommandEnv& env) {
  shell::MessageNotice notice;
  notice.conversation = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "conversation"));
  notice.title = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "title"));
  notice.sender = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "sender"));
  notice.text = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "text"));
  const records::MessageNotices wanted = env.desktop.message_notices();
  if (wanted == records::MessageNotices::Off || env.desktop.private_quiet_enabled())
    co_return json::encode_reply(false);
  // Asked last, as for an invitation: only where the answer matters.
  const auto& accepts = env.desktop.private_lan->accepts_notifications;
  if (accepts && !accepts()) co_return json::encode_reply(false);
  if (wanted == records::MessageNotices::NoText) notice.text.clear();
  env.app.show_message_notice(std::move(notice));
  co_return json::encode_reply(true);
}

Result<std::string> show_unread(CommandEnv& env) {
  auto count = PELNIX_TRY(json::take_arg<std::int64_t>(env.args, "count"));
  env.app.show_unread(count < 0 ? 0 : count);
  return json::encode_reply();
}

Result<std::string> set_message_notices(CommandEnv& env) {
  auto notices = PELNIX_TRY(json::take_arg<records::MessageNotices>(env.args, "notices"));
  PELNIX_TRY(env.desktop.store_message_notices(notices));
  return json::encode_reply();
}

constexpr CommandSpec kCommands[] = {
    {"notify_message", nullptr, notify_message},
    {"open_link", nullptr, open_link},
    {"set_message_notices", set_message_notices, nullptr},
    {"show_unread", show_unread, nullptr},
};

}  // namespace

void add_notice_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
