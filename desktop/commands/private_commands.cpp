// The page's private LAN chat commands. The bodies are thin: they find the running private-chat
// service, call one room operation and add the desktop's own effects (clearing the AI draft,
// remembering dismissed rooms while no service runs, choosing the window that shows an
// invitation).

#include "core/assistant/ai_state.hpp"
#include "core/json/command.hpp"
#include "core/private_chat/outgoing.hpp"
#include "core/private_chat/room_operations.hpp"
#include "core/private_chat/service.hpp"
#include "core/records/private_chat.hpp"
#include "core/records/private_views.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

constexpr std::string_view kUnavailable =
    "Private chat is unavailable. Check the local network and sign-in.";
constexpr std::string_view kClockWrong =
    "Private chat is unavailable: this device's clock is wrong. Set the correct date and time.";

// The slot is held only to take a reference: the service stays alive for the command even if
// the runtime closes it meanwhile.
awaitable<Result<std::shared_ptr<private_chat::PrivateChat>>> require_private_chat(
    Desktop& desktop) {
  auto slot = co_await desktop.private_runtime.lock();
  if (!*slot) {
    const bool clock_wrong = *desktop.discovery_status.lock() == DiscoveryStatus::ClockWrong;
    co_return fail(std::string(clock_wrong ? kClockWrong : kUnavailable));
  }
  co_return (*slot)->service;
}

void clear_draft(Desktop& desktop) {
  assistant::clear_ai_draft(*desktop.ai_state.lock());
}

awaitable<Result<std::string>> private_start(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<std::optional<Uuid>>(env.args, "conversation"));
  auto invited = PELNIX_CO_TRY(json::take_arg<std::vector<Uuid>>(env.args, "invited"));
  auto open = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "open"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  auto room = PELNIX_CO_TRY(
      private_chat::start_conversation_room(*service, conversation, std::move(invited), open));
  clear_draft(env.desktop);
  co_return json::encode_reply(room);
}

awaitable<Result<std::string>> private_list(CommandEnv& env) {
  records::PrivateRooms rooms;
  {
    // Held across the listing so that the service cannot be swapped out in the middle.
    auto slot = co_await env.desktop.private_runtime.lock();
    if (*slot) rooms.rooms = private_chat::list_private_rooms(*(*slot)->service);
  }
  // Polled twice a second: the window system and the session bus are asked only while an
  // invitation waits.
  if (const auto* invited = first_invitation(rooms.rooms)) {
    const auto setup = env.desktop.private_lan;
    const std::optional<std::string> label =
        co_await setup->invitation_window_label(env.app, env.desktop);
    if (label && *label == env.window) rooms.prompt = invited->id;
  }
  co_return records::private_rooms_to_json(rooms);
}

// Polled twice a second, and answered at once unless an invitation waits (the window system is
// then asked where it may show) or someone holds the runtime's slot.
std::optional<Result<std::string>> private_list_at_once(CommandEnv& env) {
  records::PrivateRooms rooms;
  {
    const auto slot = env.desktop.private_runtime.try_lock();
    if (!slot) return std::nullopt;
    if (**slot) rooms.rooms = private_chat::list_private_rooms(*(**slot)->service);
  }
  if (first_invitation(rooms.rooms) != nullptr) return std::nullopt;
  return records::private_rooms_to_json(rooms);
}

awaitable<Result<std::string>> private_view(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto after = PELNIX_CO_TRY(json::take_arg<std::uint64_t>(env.args, "after"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  auto view = PELNIX_CO_TRY(private_chat::view_private_room(*service, id, after));
  co_return records::private_room_view_to_json(view);
}

awaitable<Result<std::string>> private_send(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto text = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "text"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  PELNIX_CO_TRY(private_chat::send_private_text(*service, id, text));
  co_return json::encode_reply();
}

awaitable<Result<std::string>> private_end(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  {
    auto slot = co_await env.desktop.private_runtime.lock();
    if (*slot) {
      private_chat::end_private_room(*(*slot)->service, id);
      co_return json::encode_reply();
    }
  }
  // No service: the dismissal waits in the desktop's set for the next service to honour.
  private_chat::dismiss_room(*env.desktop.dismissed_rooms, id);
  co_return json::encode_reply();
}

awaitable<Result<std::string>> private_qr(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  auto code = PELNIX_CO_TRY(private_chat::private_qr_code(*service, id));
  co_return records::private_code_to_json(code);
}

awaitable<Result<std::string>> private_respond(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto accept = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "accept"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  auto conversation = PELNIX_CO_TRY(private_chat::answer_private_invitation(*service, id, accept));
  if (!accept) co_return json::encode_reply();
  clear_draft(env.desktop);
  // The main page opens the room; answered from the pop-up, the main window comes forward too.
  env.app.emit_while_main("private-invitation-accepted",
                          records::private_invitation_accepted_payload(id, conversation),
                          env.window == kInvitationWindow);
  co_return json::encode_reply();
}

records::NearbyStatus nearby_status(DiscoveryStatus status) {
  switch (status) {
    case DiscoveryStatus::Starting:
      return records::NearbyStatus::Starting;
    case DiscoveryStatus::NetworkUnavailable:
      return records::NearbyStatus::NetworkUnavailable;
    case DiscoveryStatus::DiscoveryFailed:
      return records::NearbyStatus::DiscoveryFailed;
    case DiscoveryStatus::Ready:
      return records::NearbyStatus::Ready;
    case DiscoveryStatus::ClockWrong:
      return records::NearbyStatus::ClockWrong;
  }
  return records::NearbyStatus::Starting;
}

awaitable<Result<std::string>> private_nearby(CommandEnv& env) {
  std::shared_ptr<private_chat::PrivateChat> service;
  {
    auto slot = co_await env.desktop.private_runtime.lock();
    if (*slot) service = (*slot)->service;
  }
  if (!service) {
    // Whatever kept the runtime from starting a service is what the dialog shows.
    const DiscoveryStatus status = *env.desktop.discovery_status.lock();
    co_return records::nearby_devices_to_json({nearby_status(status), {}});
  }
  auto devices =
      co_await private_chat::list_nearby_devices(service, *env.desktop.private_lan->environment);
  co_return records::nearby_devices_to_json(devices);
}

awaitable<Result<std::string>> private_invite_nearby(CommandEnv& env) {
  auto device = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "device"));
  auto account = PELNIX_CO_TRY(json::take_arg<std::optional<Uuid>>(env.args, "account"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  auto invited = co_await private_chat::invite_nearby_device(
      service, *env.desktop.private_lan->environment, device, account);
  auto room = PELNIX_CO_TRY(std::move(invited));
  clear_draft(env.desktop);
  co_return json::encode_reply(room);
}

awaitable<Result<std::string>> private_scan(CommandEnv& env) {
  auto code = PELNIX_CO_TRY(json::take_arg<records::PrivateCode>(env.args, "code"));
  auto required = co_await require_private_chat(env.desktop);
  auto service = PELNIX_CO_TRY(std::move(required));
  auto joined = co_await private_chat::join_private_code(service, std::move(code));
  auto room = PELNIX_CO_TRY(std::move(joined));
  clear_draft(env.desktop);
  co_return json::encode_reply(room);
}

constexpr CommandSpec kCommands[] = {
    {"private_start", nullptr, private_start},
    {"private_list", nullptr, private_list, private_list_at_once},
    {"private_view", nullptr, private_view},
    {"private_send", nullptr, private_send},
    {"private_end", nullptr, private_end},
    {"private_qr", nullptr, private_qr},
    {"private_respond", nullptr, private_respond},
    {"private_nearby", nullptr, private_nearby},
    {"private_invite_nearby", nullptr, private_invite_nearby},
    {"private_scan", nullptr, private_scan},
};

}  // namespace

void add_private_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
