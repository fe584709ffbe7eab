#pragma once

// What the service returns for sign-in, profiles, new conversations and group invites, and the
// contact notes that travel both ways.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/records/users.hpp"

namespace pelnix::records {

// The sign-in and registration answer. Read only, and never sent to the page: it holds the
// bearer token.
struct Session {
  User user;
  std::string token;
};

enum class Relation : std::uint8_t { Own, Contact, Incoming, Outgoing, Stranger };

struct ContactNotes {
  std::string remark;
  std::string contact_info;

  friend bool operator==(const ContactNotes&, const ContactNotes&) = default;
};

struct Profile {
  User user;
  Relation relation = Relation::Stranger;
  std::optional<Uuid> avatar;
  std::optional<Uuid> cover;
  std::optional<std::string> bio;
  std::optional<ContactNotes> notes;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct GroupInvite {
  Uuid code;
  std::int64_t expires_at = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const GroupInvite&, const GroupInvite&) = default;
};

struct GroupInvitePreview {
  Uuid id;
  std::string title;
  std::int64_t member_count = 0;

  friend bool operator==(const GroupInvitePreview&, const GroupInvitePreview&) = default;
};

// The answer to creating a conversation or joining a group. Read only.
struct ConversationCreated {
  Uuid id;
};

const json::RecordDesc& json_descriptor(json::Tag<Session>);
const json::UnitEnumDesc& json_descriptor(json::Tag<Relation>);
const json::RecordDesc& json_descriptor(json::Tag<ContactNotes>);
const json::RecordDesc& json_descriptor(json::Tag<Profile>);
const json::RecordDesc& json_descriptor(json::Tag<GroupInvite>);
const json::RecordDesc& json_descriptor(json::Tag<GroupInvitePreview>);
const json::RecordDesc& json_descriptor(json::Tag<ConversationCreated>);

// Whole answer bodies of the service.
Result<Session> session_from_json(std::span<const std::uint8_t> body);
Result<Profile> profile_from_json(std::span<const std::uint8_t> body);
Result<GroupInvite> group_invite_from_json(std::span<const std::uint8_t> body);
Result<GroupInvitePreview> group_invite_preview_from_json(std::span<const std::uint8_t> body);
Result<ConversationCreated> conversation_created_from_json(std::span<const std::uint8_t> body);

// The `notes` argument of `set_contact_notes`, in array or object form.
Result<ContactNotes> contact_notes_from_json(const json::Value& page_value);
// The body of set_contact_notes, and the `notes` of a profile reply.
std::string contact_notes_to_json(const ContactNotes& notes);

std::string encode_profile_reply(const Profile& profile);
std::string encode_group_invite_reply(const GroupInvite& invite);
std::string encode_group_preview_reply(const GroupInvitePreview& preview);

}  // namespace pelnix::records
