#pragma once

// The conversations' members as the last sync left them, for the private-chat service. It views
// the directory that the sync's head already holds and shares it rather than copying it: at
// thousands of conversations a copy is megabytes held twice for as long as the service runs. The
// directory viewed never changes; a sync that changed it hands over a new one.

#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/records/users.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::records {
struct Conversation;
struct Directory;
}  // namespace pelnix::records

namespace pelnix::private_chat {

class Conversations {
 public:
  Conversations() = default;
  // Views `directory`, which nobody changes from then on; a repeated id counts once, as its last
  // occurrence.
  explicit Conversations(std::shared_ptr<const records::Directory> directory);
  // A directory of its own with these conversations and members.
  Conversations(
      std::initializer_list<std::pair<const Uuid, std::vector<records::User>>> conversations);

  // The members of conversation `id`; null when there is no such conversation.
  const std::vector<records::User>* find(const Uuid& id) const;
  // Every conversation once, in ascending order of id.
  std::span<const records::Conversation* const> by_id() const { return by_id_; }
  // The directory viewed; null for none.
  const records::Directory* directory() const { return directory_.get(); }

 private:
  std::shared_ptr<const records::Directory> directory_;
  std::vector<const records::Conversation*> by_id_;
};

}  // namespace pelnix::private_chat
