/*
 * Sorts pointers into a shared directory by conversation id, so that `find` can search by halves
 * without copying a member list. The pointers hold because the object keeps the directory alive;
 * the list constructor builds a directory first and then delegates to the same indexing.
 */
#include "core/private_chat/membership.hpp"

#include <algorithm>

#include "core/records/directory.hpp"

namespace pelnix::private_chat {

namespace {

std::shared_ptr<const records::Directory> directory_of(
    std::initializer_list<std::pair<const Uuid, std::vector<records::User>>> conversations) {
  auto directory = std::make_shared<records::Directory>();
  directory->conversations.reserve(conversations.size());
  for (const auto& [id, members] : conversations) {
    records::Conversation& added = directory->conversations.emplace_back();
    added.id = id;
    added.members = members;
  }
  return directory;
}

}  // namespace

Conversations::Conversations(std::shared_ptr<const records::Directory> directory)
    : directory_(std::move(directory)) {
  if (!directory_) return;
  by_id_.reserve(directory_->conversations.size());
  for (const records::Conversation& conversation : directory_->conversations)
    by_id_.push_back(&conversation);
  // Stability keeps equal ids in directory order, which the reverse pass below relies on: from 1a,
  // 1b, 2 it keeps 2 and 1b, packed towards the back, and the one slot left at the front is
  // erased.
  std::ranges::stable_sort(by_id_, {}, &records::Conversation::id);
  // Of each run of one id, the last occurrence stays.
  const auto repeated =
      std::ranges::unique(by_id_.rbegin(), by_id_.rend(), {}, &records::Conversation::id);
  by_id_.erase(by_id_.begin(), repeated.begin().base());
}

Conversations::Conversations(
    std::initializer_list<std::pair<const Uuid, std::vector<records::User>>> conversations)
    : Conversations(directory_of(conversations)) {}

const std::vector<records::User>* Conversations::find(const Uuid& id) const {
  const auto found = std::ranges::lower_bound(by_id_, id, {}, &records::Conversation::id);
  return found == by_id_.end() || (*found)->id != id ? nullptr : &(*found)->members;
}

}  // namespace pelnix::private_chat
