#pragma once

// PrivateChat: the running core of private LAN chat for the signed-in account on this device.
// Shared by reference count between the runtime, the supervisor, every connection and session
// task and every command working on it.

#include <functional>
#include <memory>
#include <vector>

#include "core/private_chat/registry.hpp"
#include "core/private_chat/stream.hpp"
#include "core/runtime/task.hpp"

namespace pelnix::private_chat {

class PrivateChat;
class LanSide;

// What the guest session of a registered offer starts with.
struct GuestSession {
  std::shared_ptr<PrivateChat> service;
  std::shared_ptr<PrivateConnection> connection;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  FrameReceiver queue;
  Uuid room;
  Uuid connection_id;
};
using GuestSessionStarter = std::function<runtime::TaskHandle(GuestSession)>;

struct PrivateChatParts {
  User account;
  std::shared_ptr<const lan::LanIdentity> identity;
  std::vector<SocketAddress> advertised;  // this device's own endpoint addresses
  Conversations conversations;
  std::shared_ptr<DismissedRooms> dismissed;  // Desktop's set, shared by every service it starts
  runtime::Clock* clock = &runtime::system_clock();
  GuestSessionStarter start_guest_session;
  // Set for a running service (none in tests of the registry alone).
  std::shared_ptr<LanSide> lan;
  runtime::Executor executor;
  std::function<runtime::awaitable<void>(std::shared_ptr<PrivateChat>)> refresh;
};

class PrivateChat {
 public:
  explicit PrivateChat(PrivateChatParts parts);
  PrivateChat(const PrivateChat&) = delete;
  PrivateChat& operator=(const PrivateChat&) = delete;

  const User& account() const { return account_; }
  const std::vector<SocketAddress>& advertised_addresses() const { return advertised_; }
  runtime::Clock& clock() const { return *clock_; }
  // The LAN side of a running service; null in tests of the registry alone.
  LanSide* lan() const { return lan_.get(); }
  const runtime::Executor& executor() const { return executor_; }
  // One discovery refresh pass over this service.
  runtime::awaitable<void> refresh(std::shared_ptr<PrivateChat> self) const;

  runtime::Guarded<PrivateSessions>::Ref lock_sessions() { return sessions_.lock(); }
  std::shared_ptr<const lan::LanIdentity> lan_identity();
  // Swaps the identity whole; whoever took the old one finishes with it.
  void replace_lan_identity(std::shared_ptr<const lan::LanIdentity> identity);
  runtime::TaskHandle start_guest_session(GuestSession session) const;

 private:
  User account_;
  std::vector<SocketAddress> advertised_;
  runtime::Clock* clock_;
  GuestSessionStarter start_guest_session_;
  std::shared_ptr<LanSide> lan_;
  runtime::Executor executor_;
  std::function<runtime::awaitable<void>(std::shared_ptr<PrivateChat>)> refresh_;
  runtime::Guarded<std::shared_ptr<const lan::LanIdentity>> identity_;
  runtime::Guarded<PrivateSessions> sessions_;
};

inline runtime::Guarded<PrivateSessions>::Ref lock_private_sessions(PrivateChat& service) {
  return service.lock_sessions();
}
// Every signing, dial and verification takes the identity through here first, so a renewed
// credential applies from the next operation on.
inline std::shared_ptr<const lan::LanIdentity> current_lan_identity(PrivateChat& service) {
  return service.lan_identity();
}

// Replaces the conversation membership whole (after each sync). The members, the contacts and
// the account itself are the accounts the user knows: their devices keep their place in
// discovery however many others announce themselves.
void set_private_conversations(PrivateChat& service, Conversations conversations,
                               const std::vector<User>& contacts = {});
// Whether the membership `service` holds is a view of `directory` itself.
bool views_directory(PrivateChat& service, const records::Directory& directory);
// Every room, hosted and joined, in ascending order of id, with current handles.
std::vector<PrivateRoomSummary> list_private_rooms(PrivateChat& service);
// Fails with "The private session has ended." for an id neither hosted nor joined.
Result<records::PrivateRoomView> view_private_room(PrivateChat& service, const Uuid& room,
                                                   std::uint64_t after);

}  // namespace pelnix::private_chat
