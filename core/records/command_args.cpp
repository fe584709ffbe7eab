/*
 * Fetches one named argument from a command's invocation and converts it to a record or enum. Each
 * function only ties a C++ type to the key the page uses, so a key changed here must change in the
 * page as well; json::take_arg does the rest, and a failure comes back in the Result.
 */
#include "core/records/command_args.hpp"

namespace pelnix::records {

Result<FileFilter> file_filter_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<FileFilter>(inv, "filter");
}

Result<AiProvider> ai_provider_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<AiProvider>(inv, "provider");
}

Result<ReadUpdate> read_update_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<ReadUpdate>(inv, "update");
}

Result<SendMessage> send_message_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<SendMessage>(inv, "message");
}

Result<ContactNotes> contact_notes_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<ContactNotes>(inv, "notes");
}

Result<PublishAiReply> publish_ai_reply_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<PublishAiReply>(inv, "reply");
}

// The argument key is "request", while "kind" inside that value selects direct or group.
Result<ConversationRequest> conversation_request_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<ConversationRequest>(inv, "request");
}

Result<Direction> direction_from_command_arg(const json::Invocation& inv) {
  return json::take_arg<Direction>(inv, "direction");
}

}  // namespace pelnix::records
