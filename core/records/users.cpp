/*
 * Ties the account and shared-item types to JSON through one descriptor per type, which gives the
 * keys or enum strings. The parsing, page-value, writing and reply functions keep no format rules
 * of their own and hand over to the json templates. Each descriptor is a static built on its first
 * call, so the returned reference stays valid afterwards.
 */
#include "core/records/users.hpp"

#include "core/json/command.hpp"
#include "core/json/record.hpp"

namespace pelnix::records {

using json::field;

const json::RecordDesc& json_descriptor(json::Tag<User>) {
  static const json::RecordDesc desc =
      json::record<User>("User", field<&User::id>("id"), field<&User::handle>("handle"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Attachment>) {
  static const json::RecordDesc desc = json::record<Attachment>(
      "Attachment", field<&Attachment::id>("id"), field<&Attachment::name>("name"),
      field<&Attachment::kind>("kind"), field<&Attachment::size>("size"),
      field<&Attachment::sha256>("sha256"));
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<AttachmentKind>) {
  // The strings stand in enumerator order because attachment_kind_text uses the enum's value as an
  // index; reordering one list alone would swap the texts.
  static const json::UnitEnumDesc desc{"AttachmentKind", {"file", "folder"}};
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<AiProvider>) {
  static const json::UnitEnumDesc desc{"AiProvider", {"open_ai", "deep_seek", "grok"}};
  return desc;
}

Result<User> parse_user(std::span<const std::uint8_t> bytes) {
  return json::parse<User>(bytes);
}
Result<User> parse_user(std::string_view text) {
  return json::parse<User>(text);
}

Result<AttachmentKind> attachment_kind_from_json(const json::Value& page_value) {
  return json::from_page_value<AttachmentKind>(page_value);
}

Result<AiProvider> ai_provider_from_json(const json::Value& page_value) {
  return json::from_page_value<AiProvider>(page_value);
}

std::string user_to_json(const User& user) {
  return json::to_json(user);
}
std::string attachment_to_json(const Attachment& attachment) {
  return json::to_json(attachment);
}
std::string attachment_kind_to_json(AttachmentKind kind) {
  return json::to_json(kind);
}
std::string ai_provider_to_json(AiProvider provider) {
  return json::to_json(provider);
}

std::string_view attachment_kind_text(AttachmentKind kind) {
  // Folder has the value 1 and so picks "folder"; a value outside the declared enumerators would
  // index past the list.
  return json_descriptor(json::Tag<AttachmentKind>{}).variants[static_cast<std::size_t>(kind)];
}

std::string encode_find_user_reply(const User& user) {
  return json::encode_reply(user);
}

}  // namespace pelnix::records
