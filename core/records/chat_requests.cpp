/*
 * Maps the chat request records to and from JSON. A json_descriptor function pairs a record's
 * members with their keys, and the json templates look it up by the record's tag, so the functions
 * at the end only choose a type and a direction. A descriptor is a function-local static: it is
 * built on the first call, and the returned reference stays valid until the program ends. Readers
 * exist just for the records the page hands over, and FileFilter has no writer because it is never
 * posted.
 */
#include "core/records/chat_requests.hpp"

#include "core/json/record.hpp"

namespace pelnix::records {

using json::defaulted;
using json::field;

namespace conversation_request {

// The tag is a std::variant of Direct and Group, and an alias adds no namespace of its own, so
// argument-dependent lookup searches conversation_request and not records. Moved out of this
// namespace, the function would no longer be found that way. A group without members yet reads
// {"kind":"group","title":"Team","contact_ids":[]}: the kind picks the alternative, and the other
// keys fill its members.
const json::TaggedEnumDesc& json_descriptor(json::Tag<ConversationRequest>) {
  static const json::TaggedEnumDesc desc = json::tagged_enum<ConversationRequest>(
      "ConversationRequest", "kind",
      json::variant<Direct>("direct", "Direct", field<&Direct::contact_id>("contact_id")),
      json::variant<Group>("group", "Group", field<&Group::title>("title"),
                           field<&Group::contact_ids>("contact_ids")));
  return desc;
}

}  // namespace conversation_request

// The page may also send an array, which has no keys, so the order of the fields here decides
// which value goes where: in [nonce, "hi", 7] the 7 becomes reply_to. Reordering them changes what
// such an array means. A message that quotes nothing may leave reply_to out, and the member then
// stays empty.
const json::RecordDesc& json_descriptor(json::Tag<SendMessage>) {
  static const json::RecordDesc desc = json::record<SendMessage>(
      "SendMessage", field<&SendMessage::nonce>("nonce"), field<&SendMessage::text>("text"),
      field<&SendMessage::reply_to>("reply_to", defaulted));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PublishAiReply>) {
  static const json::RecordDesc desc = json::record<PublishAiReply>(
      "PublishAiReply", field<&PublishAiReply::nonce>("nonce"),
      field<&PublishAiReply::provider>("provider"), field<&PublishAiReply::text>("text"),
      field<&PublishAiReply::created_at>("created_at"), field<&PublishAiReply::readers>("readers"));
  return desc;
}

// Leaving out oldest_first gives false, the member's own default. The field order matters here as
// well, since a filter can arrive in array form.
const json::RecordDesc& json_descriptor(json::Tag<FileFilter>) {
  static const json::RecordDesc desc = json::record<FileFilter>(
      "FileFilter", field<&FileFilter::conversation_id>("conversation_id"),
      field<&FileFilter::sender_id>("sender_id"), field<&FileFilter::kind>("kind"),
      field<&FileFilter::start_at>("start_at"), field<&FileFilter::end_before>("end_before"),
      field<&FileFilter::name>("name"),
      field<&FileFilter::oldest_first>("oldest_first", defaulted));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Credentials>) {
  static const json::RecordDesc desc =
      json::record<Credentials>("Credentials", field<&Credentials::handle>("handle"),
                                field<&Credentials::password>("password"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<DeliveryAck>) {
  static const json::RecordDesc desc =
      json::record<DeliveryAck>("DeliveryAck", field<&DeliveryAck::batches>("batches"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ContactRequest>) {
  static const json::RecordDesc desc =
      json::record<ContactRequest>("ContactRequest", field<&ContactRequest::user_id>("user_id"),
                                   field<&ContactRequest::greeting>("greeting"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<GroupCode>) {
  static const json::RecordDesc desc =
      json::record<GroupCode>("GroupCode", field<&GroupCode::code>("code"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ContactResponse>) {
  static const json::RecordDesc desc =
      json::record<ContactResponse>("ContactResponse", field<&ContactResponse::accept>("accept"),
                                    field<&ContactResponse::request_id>("request_id"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<BioUpdate>) {
  static const json::RecordDesc desc =
      json::record<BioUpdate>("BioUpdate", field<&BioUpdate::bio>("bio"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ReceiptsSetting>) {
  static const json::RecordDesc desc =
      json::record<ReceiptsSetting>("ReceiptsSetting", field<&ReceiptsSetting::enabled>("enabled"));
  return desc;
}

// The four readers take a value that is already parsed, not text, and hand any failure back in the
// Result, so the caller must test it before using the record.
Result<SendMessage> send_message_from_json(const json::Value& page_value) {
  return json::from_page_value<SendMessage>(page_value);
}
Result<PublishAiReply> publish_ai_reply_from_json(const json::Value& page_value) {
  return json::from_page_value<PublishAiReply>(page_value);
}
Result<FileFilter> file_filter_from_json(const json::Value& page_value) {
  return json::from_page_value<FileFilter>(page_value);
}
Result<ConversationRequest> conversation_request_from_json(const json::Value& page_value) {
  return json::from_page_value<ConversationRequest>(page_value);
}

std::string send_message_to_json(const SendMessage& message) {
  return json::to_json(message);
}
std::string publish_ai_reply_to_json(const PublishAiReply& reply) {
  return json::to_json(reply);
}
std::string conversation_request_to_json(const ConversationRequest& request) {
  return json::to_json(request);
}
std::string credentials_to_json(const Credentials& credentials) {
  // Room for the longest form (every byte escaped as \u00XX) from the start: a buffer that grew
  // would leave the part of the password written so far behind in the one it replaced.
  std::string out;
  // The keys and punctuation take 27 characters, well within the 64. A handle of 5 bytes and a
  // password of 12 reserve 64 + 6 * 17 = 166, while their longest form needs 27 + 102 = 129. A
  // text field added to Credentials must be added to this sum too.
  out.reserve(64 + 6 * (credentials.handle.size() + credentials.password.size()));
  // Appending to the prepared string is what makes the reservation count; to_json returns a string
  // of its own and could not use it.
  json::append_json(out, credentials);
  return out;
}
std::string delivery_ack_to_json(const DeliveryAck& ack) {
  return json::to_json(ack);
}
std::string contact_request_to_json(const ContactRequest& request) {
  return json::to_json(request);
}
std::string group_code_to_json(const GroupCode& code) {
  return json::to_json(code);
}
std::string contact_response_to_json(const ContactResponse& response) {
  return json::to_json(response);
}
std::string bio_update_to_json(const BioUpdate& update) {
  return json::to_json(update);
}
std::string receipts_setting_to_json(const ReceiptsSetting& setting) {
  return json::to_json(setting);
}

}  // namespace pelnix::records
