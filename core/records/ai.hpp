#pragma once

// The AI assistant's records: what the page sends to prepare a request (a selection with its
// scope) and what the AI commands return. The context written here is also the text that the
// provider receives as the user's input, so its keys and order are part of that request.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/records/desktop_settings.hpp"
#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::records {

// Which messages of the open conversation go into the context.
struct ScopePrompt {  // none: the prompt alone
  friend bool operator==(const ScopePrompt&, const ScopePrompt&) = default;
};
struct ScopeSelected {
  std::vector<std::int64_t> sequences;  // the `seq` values of the chosen messages
  friend bool operator==(const ScopeSelected&, const ScopeSelected&) = default;
};
struct ScopeRecent {
  json::Usize limit;  // the newest this many text messages
  friend bool operator==(const ScopeRecent&, const ScopeRecent&) = default;
};
using AiScope = std::variant<ScopePrompt, ScopeSelected, ScopeRecent>;

// What the user chose for one AI request. Only read, and no key beyond these four is accepted.
struct Selection {
  AiProvider provider = AiProvider::OpenAi;
  std::string prompt;
  AiScope scope;
  std::vector<Uuid> files;  // ids of files picked for this draft

  friend bool operator==(const Selection&, const Selection&) = default;
};

// A file picked for the open AI draft.
struct PickedFile {
  Uuid id;  // fresh for each pick
  std::string name;
  std::uint64_t bytes = 0;

  friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

struct ContextMessage {
  std::string sender;  // the sender's handle
  std::string text;
  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};

struct ContextFile {
  std::string name;
  std::string text;
  friend bool operator==(const ContextFile&, const ContextFile&) = default;
};

// Exactly what one request discloses to the provider.
struct AiContext {
  std::string prompt;
  std::vector<ContextMessage> messages;
  std::vector<ContextFile> files;
  friend bool operator==(const AiContext&, const AiContext&) = default;
};

// A request ready to be sent once the user has reviewed it.
struct PreparedRequest {
  Uuid id;               // `ai_send` sends only when its approval names this id
  std::string endpoint;  // where the request is posted
  Assistant assistant;   // without its key
  AiContext snapshot;
  friend bool operator==(const PreparedRequest&, const PreparedRequest&) = default;
};

struct AiReply {
  std::string text;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch, by the service's clock
  friend bool operator==(const AiReply&, const AiReply&) = default;
};

struct ConnectionTest {
  bool authenticated = false;
  std::vector<std::string> models;  // sorted, without repeats
  friend bool operator==(const ConnectionTest&, const ConnectionTest&) = default;
};

const json::TaggedEnumDesc& json_descriptor(json::Tag<AiScope>);
const json::RecordDesc& json_descriptor(json::Tag<Selection>);
const json::RecordDesc& json_descriptor(json::Tag<PickedFile>);
const json::RecordDesc& json_descriptor(json::Tag<ContextMessage>);
const json::RecordDesc& json_descriptor(json::Tag<ContextFile>);
const json::RecordDesc& json_descriptor(json::Tag<AiContext>);
const json::RecordDesc& json_descriptor(json::Tag<PreparedRequest>);
const json::RecordDesc& json_descriptor(json::Tag<AiReply>);
const json::RecordDesc& json_descriptor(json::Tag<ConnectionTest>);

// The page's `selection` argument of `ai_prepare`, and its `scope`.
Result<Selection> selection_from_json(const json::Value& value);
Result<AiScope> ai_scope_from_json(const json::Value& value);

// The result of `ai_pick_file`: "null" when no file was picked.
std::string encode_ai_pick_file_reply(const std::optional<PickedFile>& file);
std::string encode_ai_prepare_reply(const PreparedRequest& request);
std::string encode_ai_send_reply(const AiReply& reply);
std::string encode_ai_test_connection_reply(const ConnectionTest& test);
// The context as the provider receives it; the same text as the snapshot in the prepare reply.
std::string ai_context_to_json(const AiContext& context);
std::string context_message_to_json(const ContextMessage& message);
std::string context_file_to_json(const ContextFile& file);

}  // namespace pelnix::records
