#pragma once

// The bodies that the chat commands post to the service, and the records the page hands to
// those commands. SendMessage, PublishAiReply and ConversationRequest go from the page to the
// service unchanged; FileFilter only filters the local history; the rest are only written.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "core/records/users.hpp"

namespace pelnix::records {

struct SendMessage {
  Uuid nonce;
  std::string text;
  std::optional<std::int64_t> reply_to;  // the quoted message's seq

  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

struct PublishAiReply {
  Uuid nonce;
  AiProvider provider = AiProvider::OpenAi;
  std::string text;
  std::int64_t created_at = 0;
  std::vector<Uuid> readers;

  friend bool operator==(const PublishAiReply&, const PublishAiReply&) = default;
};

namespace conversation_request {

struct Direct {
  Uuid contact_id;
  friend bool operator==(const Direct&, const Direct&) = default;
};

struct Group {
  std::string title;
  std::vector<Uuid> contact_ids;  // may be empty
  friend bool operator==(const Group&, const Group&) = default;
};

}  // namespace conversation_request

// What create_conversation asks for, tagged by "kind": "direct" or "group".
using ConversationRequest = std::variant<conversation_request::Direct, conversation_request::Group>;

namespace conversation_request {
// Here, where argument-dependent lookup finds it for the variant of these two.
const json::TaggedEnumDesc& json_descriptor(json::Tag<ConversationRequest>);
}  // namespace conversation_request

struct FileFilter {
  std::optional<Uuid> conversation_id;
  std::optional<Uuid> sender_id;
  std::optional<AttachmentKind> kind;
  std::optional<std::int64_t> start_at;    // created at or after
  std::optional<std::int64_t> end_before;  // created strictly before
  std::optional<std::string> name;
  bool oldest_first = false;

  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct Credentials {
  std::string handle;
  std::string password;
};

struct DeliveryAck {
  std::vector<Uuid> batches;
};

struct ContactRequest {
  Uuid user_id;
  std::string greeting;
};

struct GroupCode {
  Uuid code;
};

struct ContactResponse {
  bool accept = false;
  std::optional<Uuid> request_id;
};

struct BioUpdate {
  std::string bio;
};

struct ReceiptsSetting {
  bool enabled = false;
};

const json::RecordDesc& json_descriptor(json::Tag<SendMessage>);
const json::RecordDesc& json_descriptor(json::Tag<PublishAiReply>);
const json::RecordDesc& json_descriptor(json::Tag<FileFilter>);
const json::RecordDesc& json_descriptor(json::Tag<Credentials>);
const json::RecordDesc& json_descriptor(json::Tag<DeliveryAck>);
const json::RecordDesc& json_descriptor(json::Tag<ContactRequest>);
const json::RecordDesc& json_descriptor(json::Tag<GroupCode>);
const json::RecordDesc& json_descriptor(json::Tag<ContactResponse>);
const json::RecordDesc& json_descriptor(json::Tag<BioUpdate>);
const json::RecordDesc& json_descriptor(json::Tag<ReceiptsSetting>);

// The page's values, in array or object form (ConversationRequest: tagged object or array).
Result<SendMessage> send_message_from_json(const json::Value& page_value);
Result<PublishAiReply> publish_ai_reply_from_json(const json::Value& page_value);
Result<FileFilter> file_filter_from_json(const json::Value& page_value);
Result<ConversationRequest> conversation_request_from_json(const json::Value& page_value);

// Request bodies.
std::string send_message_to_json(const SendMessage& message);
std::string publish_ai_reply_to_json(const PublishAiReply& reply);
std::string conversation_request_to_json(const ConversationRequest& request);
// The body holds the password: the caller clears it (secure_clear) once it is sent.
std::string credentials_to_json(const Credentials& credentials);
std::string delivery_ack_to_json(const DeliveryAck& ack);
std::string contact_request_to_json(const ContactRequest& request);
std::string group_code_to_json(const GroupCode& code);
std::string contact_response_to_json(const ContactResponse& response);
std::string bio_update_to_json(const BioUpdate& update);
std::string receipts_setting_to_json(const ReceiptsSetting& setting);

}  // namespace pelnix::records
