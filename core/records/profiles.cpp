/*
 * Converts account, profile and group records between JSON and structs. Answers of the service
 * arrive as raw bytes and go through json::parse, while the page's argument is an already parsed
 * json::Value and goes through from_page_value; either way a failure comes back in the Result.
 * Where a type is both read and written, one descriptor serves both directions, so renaming a key
 * changes what is accepted and what is sent at the same time.
 */
#include "core/records/profiles.hpp"

#include "core/json/command.hpp"
#include "core/json/record.hpp"

namespace pelnix::records {

using json::field;

// A Session has a reader below but no encoder, so the token leaves this code only inside the
// returned struct.
const json::RecordDesc& json_descriptor(json::Tag<Session>) {
  static const json::RecordDesc desc = json::record<Session>(
      "Session", field<&Session::user>("user"), field<&Session::token>("token"));
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<Relation>) {
  // The order must stay that of the Relation enumerators, since only the position links the two:
  // Incoming is 2 and takes the third name, "incoming".
  static const json::UnitEnumDesc desc{"Relation",
                                       {"own", "contact", "incoming", "outgoing", "stranger"}};
  return desc;
}

// Field order matters beyond the look of the output: the page may send the notes as an array,
// where position stands in for the key. Both members are strings, so swapping these two lines
// would exchange remark and contact_info without any type error.
const json::RecordDesc& json_descriptor(json::Tag<ContactNotes>) {
  static const json::RecordDesc desc =
      json::record<ContactNotes>("ContactNotes", field<&ContactNotes::remark>("remark"),
                                 field<&ContactNotes::contact_info>("contact_info"));
  return desc;
}

// The notes inside a profile use the ContactNotes descriptor, so a key changed there also changes
// the profile bodies read from the service and the replies sent to the page.
const json::RecordDesc& json_descriptor(json::Tag<Profile>) {
  static const json::RecordDesc desc = json::record<Profile>(
      "Profile", field<&Profile::user>("user"), field<&Profile::relation>("relation"),
      field<&Profile::avatar>("avatar"), field<&Profile::cover>("cover"),
      field<&Profile::bio>("bio"), field<&Profile::notes>("notes"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<GroupInvite>) {
  static const json::RecordDesc desc =
      json::record<GroupInvite>("GroupInvite", field<&GroupInvite::code>("code"),
                                field<&GroupInvite::expires_at>("expires_at"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<GroupInvitePreview>) {
  static const json::RecordDesc desc =
      json::record<GroupInvitePreview>("GroupInvitePreview", field<&GroupInvitePreview::id>("id"),
                                       field<&GroupInvitePreview::title>("title"),
                                       field<&GroupInvitePreview::member_count>("member_count"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ConversationCreated>) {
  static const json::RecordDesc desc = json::record<ConversationCreated>(
      "ConversationCreated", field<&ConversationCreated::id>("id"));
  return desc;
}

Result<Session> session_from_json(std::span<const std::uint8_t> body) {
  return json::parse<Session>(body);
}
Result<Profile> profile_from_json(std::span<const std::uint8_t> body) {
  return json::parse<Profile>(body);
}
Result<GroupInvite> group_invite_from_json(std::span<const std::uint8_t> body) {
  return json::parse<GroupInvite>(body);
}
Result<GroupInvitePreview> group_invite_preview_from_json(std::span<const std::uint8_t> body) {
  return json::parse<GroupInvitePreview>(body);
}
Result<ConversationCreated> conversation_created_from_json(std::span<const std::uint8_t> body) {
  return json::parse<ConversationCreated>(body);
}

Result<ContactNotes> contact_notes_from_json(const json::Value& page_value) {
  return json::from_page_value<ContactNotes>(page_value);
}

std::string contact_notes_to_json(const ContactNotes& notes) {
  return json::to_json(notes);
}

std::string encode_profile_reply(const Profile& profile) {
  return json::encode_reply(profile);
}
std::string encode_group_invite_reply(const GroupInvite& invite) {
  return json::encode_reply(invite);
}
std::string encode_group_preview_reply(const GroupInvitePreview& preview) {
  return json::encode_reply(preview);
}

}  // namespace pelnix::records
