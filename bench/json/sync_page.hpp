#pragma once

// A sync page of the service's shape (directory, messages, recalls), declared here for the
// benchmark only, and a generator of its JSON text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/describe.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::bench {

struct User {
  Uuid id;
  std::string handle;
};
enum class Kind { File, Folder };
enum class Provider { OpenAi, DeepSeek, Grok };
struct Attachment {
  Uuid id;
  std::string name;
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  std::string sha256;
};
struct Message {
  std::int64_t seq = 0;
  Uuid conversation_id;
  User sender;
  std::int64_t created_at = 0;
  std::optional<std::string> text;
  std::optional<Attachment> attachment;
  std::optional<Provider> ai_provider;
  bool recalled = false;
  std::optional<std::int64_t> reply_to;
};
struct Conversation {
  Uuid id;
  std::optional<std::string> title;
  std::vector<User> members;
  std::int64_t activity_at = 0;
  std::optional<std::string> preview;
  std::optional<std::int64_t> preview_seq;
  std::int64_t latest_seq = 0;
  std::int64_t unread = 0;
  std::int64_t read_through = 0;
};
struct Directory {
  std::vector<User> contacts;
  std::vector<Conversation> conversations;
  std::map<Uuid, std::string> remarks;
  std::map<Uuid, Uuid> avatars;
  bool read_receipts = false;
};
struct Recall {
  std::int64_t seq = 0;
  std::int64_t message_seq = 0;
};
struct SyncPage {
  Directory directory;
  std::vector<Message> messages;
  std::vector<Recall> recalls;
  std::optional<std::int64_t> server_time;
  std::optional<Uuid> delivery_batch;
};

const json::RecordDesc& json_descriptor(json::Tag<User>);
const json::UnitEnumDesc& json_descriptor(json::Tag<Kind>);
const json::UnitEnumDesc& json_descriptor(json::Tag<Provider>);
const json::RecordDesc& json_descriptor(json::Tag<Attachment>);
const json::RecordDesc& json_descriptor(json::Tag<Message>);
const json::RecordDesc& json_descriptor(json::Tag<Conversation>);
const json::RecordDesc& json_descriptor(json::Tag<Directory>);
const json::RecordDesc& json_descriptor(json::Tag<Recall>);
const json::RecordDesc& json_descriptor(json::Tag<SyncPage>);

// The text of a page of `messages` messages among 20 contacts in 10 conversations, some with
// attachments, AI providers and quotes, with escapes and non-ASCII text here and there.
std::string sync_page_text(int messages);

}  // namespace pelnix::bench
