#pragma once

// The account and shared-item records that most other records contain, and the two enums that
// several records share. Their key names and enum strings are also read by the history's SQL
// ("$.sender.id", "$.attachment.kind", "$.attachment.name", "$.ai_provider"), so they change
// only together with those queries.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::records {

// An account wherever one is named: sender, contact, member, profile owner, sharer, peer.
struct User {
  Uuid id;
  std::string handle;  // any text; the lookup's handle rule is applied before, not here

  friend bool operator==(const User&, const User&) = default;
};

enum class AttachmentKind : std::uint8_t { File, Folder };

// One shared file, or a folder shared as a zip archive (the record then describes the archive).
// The size, digest and file-name limits belong to the transfer checks, not to the reader.
struct Attachment {
  Uuid id;
  std::string name;
  AttachmentKind kind = AttachmentKind::File;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits when well formed

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

enum class AiProvider : std::uint8_t { OpenAi, DeepSeek, Grok };

// Each of these is read and written wherever it occurs (inside messages, directories, transfers,
// frames, from the page) through its descriptor: json::parse, json::from_page_value,
// json::from_buffered and json::to_json all take it.
const json::RecordDesc& json_descriptor(json::Tag<User>);
const json::RecordDesc& json_descriptor(json::Tag<Attachment>);
const json::UnitEnumDesc& json_descriptor(json::Tag<AttachmentKind>);
const json::UnitEnumDesc& json_descriptor(json::Tag<AiProvider>);

// A whole JSON text holding one User: the user lookup's answer (bytes), and the sender that the
// transfer listing takes out of a stored message as text.
Result<User> parse_user(std::span<const std::uint8_t> bytes);
Result<User> parse_user(std::string_view text);

// Page values: the `kind` of a file filter, and the `provider` of the assistant commands.
Result<AttachmentKind> attachment_kind_from_json(const json::Value& page_value);
Result<AiProvider> ai_provider_from_json(const json::Value& page_value);

std::string user_to_json(const User& user);
// Also the body of the request that starts an upload.
std::string attachment_to_json(const Attachment& attachment);
std::string attachment_kind_to_json(AttachmentKind kind);
std::string ai_provider_to_json(AiProvider provider);

// The bare enum text ("file", "folder"), as the history's queries compare it.
std::string_view attachment_kind_text(AttachmentKind kind);

// The reply of `find_user`.
std::string encode_find_user_reply(const User& user);

}  // namespace pelnix::records
