/*
 * Maps the assistant's records to and from JSON through one descriptor per type, found by overload
 * on json::Tag. Only Selection and AiScope are decoded here, from values the page supplies; the
 * other records are only encoded, as replies or as context. The quoted keys are the JSON contract
 * and are independent of the C++ member names, so renaming a member is harmless while changing a
 * key breaks the other side.
 */
#include "core/records/ai.hpp"

#include "core/json/record.hpp"

namespace pelnix::records {

const json::TaggedEnumDesc& json_descriptor(json::Tag<AiScope>) {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid; the language makes this initialisation safe between threads. The other descriptors work
  // the same way. The "kind" member selects the variant, as in {"kind":"recent","limit":20}, where
  // a further unknown member is refused.
  static const json::TaggedEnumDesc desc = json::tagged_enum<AiScope>(
      "AiScope", "kind", json::variant<ScopePrompt>("prompt", "Prompt"),
      json::variant<ScopeSelected>("selected", "Selected",
                                   json::field<&ScopeSelected::sequences>("sequences"))
          .deny_unknown_fields(),
      json::variant<ScopeRecent>("recent", "Recent", json::field<&ScopeRecent::limit>("limit"))
          .deny_unknown_fields());
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Selection>) {
  // This record is read from the page, so an unknown member is refused rather than silently
  // ignored.
  static const json::RecordDesc desc =
      json::record<Selection>("Selection", json::field<&Selection::provider>("provider"),
                              json::field<&Selection::prompt>("prompt"),
                              json::field<&Selection::scope>("scope"),
                              json::field<&Selection::files>("files"))
          .deny_unknown_fields();
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PickedFile>) {
  // Used here only for writing, so it has no rule for unknown members; the same holds for the
  // record descriptors below.
  static const json::RecordDesc desc = json::record<PickedFile>(
      "PickedFile", json::field<&PickedFile::id>("id"), json::field<&PickedFile::name>("name"),
      json::field<&PickedFile::bytes>("bytes"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ContextMessage>) {
  static const json::RecordDesc desc =
      json::record<ContextMessage>("ContextMessage", json::field<&ContextMessage::sender>("sender"),
                                   json::field<&ContextMessage::text>("text"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ContextFile>) {
  static const json::RecordDesc desc =
      json::record<ContextFile>("ContextFile", json::field<&ContextFile::name>("name"),
                                json::field<&ContextFile::text>("text"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<AiContext>) {
  static const json::RecordDesc desc = json::record<AiContext>(
      "AiContext", json::field<&AiContext::prompt>("prompt"),
      json::field<&AiContext::messages>("messages"), json::field<&AiContext::files>("files"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PreparedRequest>) {
  static const json::RecordDesc desc =
      json::record<PreparedRequest>("PreparedRequest", json::field<&PreparedRequest::id>("id"),
                                    json::field<&PreparedRequest::endpoint>("endpoint"),
                                    json::field<&PreparedRequest::assistant>("assistant"),
                                    json::field<&PreparedRequest::snapshot>("snapshot"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<AiReply>) {
  static const json::RecordDesc desc =
      json::record<AiReply>("AiReply", json::field<&AiReply::text>("text"),
                            json::field<&AiReply::created_at>("created_at"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<ConnectionTest>) {
  static const json::RecordDesc desc = json::record<ConnectionTest>(
      "ConnectionTest", json::field<&ConnectionTest::authenticated>("authenticated"),
      json::field<&ConnectionTest::models>("models"));
  return desc;
}

// Input that does not fit the descriptor comes back as a failed Result, so the caller must check
// it before using the selection.
Result<Selection> selection_from_json(const json::Value& value) {
  return json::from_page_value<Selection>(value);
}

Result<AiScope> ai_scope_from_json(const json::Value& value) {
  return json::from_page_value<AiScope>(value);
}

// With no file the reply is the JSON literal null, not an empty string, so the receiver can parse
// it in both cases.
std::string encode_ai_pick_file_reply(const std::optional<PickedFile>& file) {
  return file ? json::to_json(*file) : std::string("null");
}

std::string encode_ai_prepare_reply(const PreparedRequest& request) {
  return json::to_json(request);
}
std::string encode_ai_send_reply(const AiReply& reply) {
  return json::to_json(reply);
}
std::string encode_ai_test_connection_reply(const ConnectionTest& test) {
  return json::to_json(test);
}
std::string ai_context_to_json(const AiContext& context) {
  return json::to_json(context);
}
// Encodes a single message on its own, without the AiContext around it; context_file_to_json does
// the same for one file.
std::string context_message_to_json(const ContextMessage& message) {
  return json::to_json(message);
}
std::string context_file_to_json(const ContextFile& file) {
  return json::to_json(file);
}

}  // namespace pelnix::records
