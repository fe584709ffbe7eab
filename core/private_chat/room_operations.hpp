#pragma once

// The operations that create, change and end private rooms and hand frames to their
// connections. Each operation on a service holds "private sessions" from its first registry
// access to its end and never waits while holding it: frames go into a connection's queue with
// one attempt that succeeds at once or fails.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/private_chat/private_chat.hpp"

namespace pelnix::private_chat {

// Operations on a service.

// "Open an existing conversation first." for a named room without a conversation.
Result<Uuid> start_conversation_room(PrivateChat& service, std::optional<Uuid> conversation,
                                     std::vector<Uuid> invited, bool open);
// `peer`: the one nearby device's account a room is made for.
Result<Uuid> start_private_room(PrivateChat& service, std::optional<Uuid> conversation,
                                std::vector<Uuid> invited, bool open,
                                const std::optional<User>& peer);
Result<records::PrivateCode> private_qr_code(PrivateChat& service, const Uuid& room);
// Registers an offer that a host sent on `connection` and starts its guest session. On a
// failure the connection is closed and nothing stays registered (apart from the purge of
// joined rooms without a connection).
Result<runtime::TaskHandle> receive_offer(const std::shared_ptr<PrivateChat>& service,
                                          std::shared_ptr<PrivateConnection> connection,
                                          std::unique_ptr<SendStream> send,
                                          std::unique_ptr<RecvStream> recv, const Room& offered,
                                          bool from_qr, bool decided);
// Returns the room's conversation.
Result<std::optional<Uuid>> answer_private_invitation(PrivateChat& service, const Uuid& room,
                                                      bool accept);
// A text is refused with this while too many of this device's own wait to reach the room.
inline constexpr const char* kTooManyUnsent =
    "Too many texts are still on their way. Try again in a moment.";
Result<void> send_private_text(PrivateChat& service, const Uuid& room, std::string_view text);
// Never fails; an id that is neither hosted nor joined is only dismissed.
void end_private_room(PrivateChat& service, const Uuid& room);

// Operations on one hosted room, with "private sessions" held.

void admit_participant(HostedRoom& room, const User& host, const Uuid& account,
                       const Consent& approval, TimePoint now);
void remove_participant(HostedRoom& room, const User& host, const Uuid& account);
void announce_roster(HostedRoom& room, const User& host);
void relay_private_text(HostedRoom& room, const User& sender, std::string_view text, TimePoint now,
                        std::uint64_t unix_ms);
// A guest's side acknowledged the host's text `number`: the log shows it in its place.
void confirm_host_text(HostedRoom& room, std::uint64_t number);
// The connection `token` has ended: a text that it alone could still confirm has failed.
void lose_carrier(HostedRoom& room, std::uint64_t token);
// What a text waits for: a connection that it may not be relayed to yet, and what tells when
// its writer has taken a frame (the signal and its generation before the queue was counted);
// or, with no signal, the sender's pace, which allows it after `pause`.
struct RelayWait {
  std::shared_ptr<runtime::AsyncSignal> taken;
  std::uint64_t seen = 0;
  runtime::Duration pause{};
};
// The first admitted connection that a text of `sender` has to wait for, if any: one for which
// the sender's texts or all frames fill their backlog, unless it has stalled.
std::optional<RelayWait> relay_backlog(HostedRoom& room, const Uuid& sender, TimePoint now);
// The host's own text, taken within the budget (`own_text_room`): relayed like any, after the
// host's earlier held texts and once no link holds it back (`relay_backlog`; until then it is
// held, and `held_texts` told). It takes its place in the room's log when it is relayed, among
// the texts relayed with it, and shows there only once a guest's side has acknowledged it
// (`confirm_host_text`); until then it waits among `own`.
void take_own_text(HostedRoom& room, const User& host, std::string_view text, TimePoint now,
                   std::uint64_t unix_ms);
// Relays the host's held texts, oldest first, as far as no link holds them back; a text relayed
// to no connection has failed. What the next one waits for, if one is still held.
std::optional<RelayWait> relay_held_texts(HostedRoom& room, const User& host, TimePoint now,
                                          std::uint64_t unix_ms);
// The room has been taken out of the registry.
void close_room(HostedRoom room);

void send_joined(HostedRoom& room, const Uuid& account, const Consent& approval,
                 const std::vector<User>& roster);
void broadcast_participants(HostedRoom& room, const std::vector<User>& roster);
void broadcast_message(HostedRoom& room, const User& sender, std::string_view text);
void broadcast_closed_removed(HostedRoom& room, const Uuid& account);

// Checks.

// The invited accounts as users, or the failure text of the first check that fails.
Result<std::vector<User>> check_room_participants(const Conversations& conversations,
                                                  const User& own, const Room& room,
                                                  const std::optional<User>& peer);
bool valid_private_text(std::string_view text);
// A roster a guest received from its host.
bool check_roster(const Room& room, const std::vector<User>& roster, const Uuid& own);

// A copy whose ASCII capitals are small letters, as the host sends users to guests.
User lower_cased(User user);

}  // namespace pelnix::private_chat
