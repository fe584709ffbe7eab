#pragma once

// The account's address book and conversation list in one document: what every sync page
// carries, what the history keeps as its single `directory` row, and what the page receives.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/describe.hpp"
#include "core/records/users.hpp"

namespace pelnix::records {

struct Conversation {
  Uuid id;
  std::optional<std::string> title;
  std::vector<User> members;
  std::int64_t activity_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> preview;
  std::optional<std::int64_t> preview_seq;  // the message that `preview` shows
  std::int64_t latest_seq = 0;
  std::int64_t unread = 0;
  std::int64_t read_through = 0;

  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// A contact request waiting for a decision, sent to (incoming) or by the account.
struct PendingContact {
  User user;
  bool incoming = false;
  std::optional<Uuid> request_id;
  std::string greeting;

  friend bool operator==(const PendingContact&, const PendingContact&) = default;
};

struct Directory {
  std::vector<User> contacts;
  std::vector<Conversation> conversations;
  std::vector<PendingContact> pending_contacts;
  std::map<Uuid, std::string> remarks;  // by user id
  std::map<Uuid, Uuid> avatars;         // user id to avatar image id
  bool read_receipts = false;

  friend bool operator==(const Directory&, const Directory&) = default;
};

// Read inside a sync page (bytes) and as the stored row (text); written into both.
const json::RecordDesc& json_descriptor(json::Tag<Conversation>);
const json::RecordDesc& json_descriptor(json::Tag<PendingContact>);
const json::RecordDesc& json_descriptor(json::Tag<Directory>);

// The stored row of `directory`, a whole text.
Result<Directory> directory_from_json(std::string_view text);
std::string directory_to_json(const Directory& directory);
// The reply of `directory`; takes the directory over.
std::string encode_directory_reply(const Directory& directory);

}  // namespace pelnix::records
