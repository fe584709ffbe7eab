/*
 * Declares small plain structs, enums and variants, each followed by the json_descriptor overload
 * that describes it. The descriptors live in the same namespace as the types, so a call with
 * json::Tag<T> finds them by argument-dependent lookup. Larger shapes are built from smaller ones:
 * a Job holds a Transfer, which holds an Attachment, which holds a Kind.
 */
#pragma once

// Records of the shapes the system uses, declared here only to exercise the framework.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::sample {

struct User {
  Uuid id;
  std::string handle;
  friend bool operator==(const User&, const User&) = default;
};
const json::RecordDesc& json_descriptor(json::Tag<User>);

// The descriptor lists the JSON names by position, so enumerators may not be reordered or inserted
// without the same change there.
enum class Kind { File, Folder };
const json::UnitEnumDesc& json_descriptor(json::Tag<Kind>);

enum class Provider { OpenAi, DeepSeek, Grok };
const json::UnitEnumDesc& json_descriptor(json::Tag<Provider>);

struct Attachment {
  Uuid id;
  std::string name;
  // Enums and integers get initialisers because a default-initialised struct would leave them
  // indeterminate; the strings start empty by themselves.
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  std::string sha256;
};
const json::RecordDesc& json_descriptor(json::Tag<Attachment>);

// Optional, defaulted and left-out keys.
struct Message {
  std::int64_t seq = 0;
  User sender;
  std::optional<std::string> text;
  std::optional<Provider> ai_provider;
  bool recalled = false;
  std::optional<std::int64_t> reply_to;
};
const json::RecordDesc& json_descriptor(json::Tag<Message>);

struct Conversation {
  Uuid id;
  std::optional<std::string> title;
  std::vector<User> members;
  std::optional<std::int64_t> preview_seq;
  std::int64_t unread = 0;
  // As the key of a std::map, Uuid must have an ordering.
  std::map<Uuid, std::string> remarks;
};
const json::RecordDesc& json_descriptor(json::Tag<Conversation>);

// Internally tagged by "kind".
struct Direct {
  Uuid contact_id;
};
struct Group {
  std::string title;
  std::vector<Uuid> contact_ids;
};
using Request = std::variant<Direct, Group>;
const json::TaggedEnumDesc& json_descriptor(json::Tag<Request>);

// Flattened keys.
struct Transfer {
  Attachment attachment;
  Kind direction = Kind::File;
  std::uint64_t received = 0;
  std::optional<std::string> error;
};
const json::RecordDesc& json_descriptor(json::Tag<Transfer>);
struct Job {
  // Flattened, so the name of this member does not appear as a key in the JSON.
  Transfer transfer;
  std::optional<std::filesystem::path> destination;
};
const json::RecordDesc& json_descriptor(json::Tag<Job>);

// Untagged.
struct Receipt {
  std::int64_t seq = 0;
  Kind status = Kind::File;
};
const json::RecordDesc& json_descriptor(json::Tag<Receipt>);
struct Latest {
  std::optional<Receipt> receipt;
};
const json::RecordDesc& json_descriptor(json::Tag<Latest>);
using ReadResult = std::variant<Latest, std::vector<std::int64_t>>;
// With no tag to go by, the shape must tell the alternatives apart: an object for Latest, an array
// of integers for the other.
const json::UntaggedEnumDesc& json_descriptor(json::Tag<ReadResult>);

// Refuses unknown keys; byte arrays; "usize".
struct Recent {
  json::Usize limit;
};
// Has no fields, so the tag says it all. Being the first alternative, it is also what a
// default-constructed Scope holds.
struct Prompt {};
using Scope = std::variant<Prompt, Recent>;
const json::TaggedEnumDesc& json_descriptor(json::Tag<Scope>);
struct Selection {
  Provider provider = Provider::OpenAi;
  Scope scope;
  // Exactly four bytes, zeroed by the braces, where certificate may have any length.
  std::array<std::uint8_t, 4> device{};
  std::vector<std::uint8_t> certificate;
};
const json::RecordDesc& json_descriptor(json::Tag<Selection>);

}  // namespace pelnix::sample
