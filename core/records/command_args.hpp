#pragma once

// The commands whose argument is a record or an enum of this library take it through these:
// the argument looked up by its key (json::take_arg, with its invalid-arguments text) and read
// as a page value by the record's own reader.

#include "core/json/command.hpp"
#include "core/records/chat_requests.hpp"
#include "core/records/profiles.hpp"
#include "core/records/receipts.hpp"
#include "core/records/transfers.hpp"
#include "core/records/users.hpp"
#include "core/util/error.hpp"

namespace pelnix::records {

// `files`: filter.
Result<FileFilter> file_filter_from_command_arg(const json::Invocation& inv);
// `ai_remove_assistant`, `ai_test_connection`, `ai_save_assistant`: provider.
Result<AiProvider> ai_provider_from_command_arg(const json::Invocation& inv);
// `read_update`: update.
Result<ReadUpdate> read_update_from_command_arg(const json::Invocation& inv);
// `send_message`: message.
Result<SendMessage> send_message_from_command_arg(const json::Invocation& inv);
// `set_contact_notes`: notes.
Result<ContactNotes> contact_notes_from_command_arg(const json::Invocation& inv);
// `publish_ai_reply`: reply.
Result<PublishAiReply> publish_ai_reply_from_command_arg(const json::Invocation& inv);
// `create_conversation`: request.
Result<ConversationRequest> conversation_request_from_command_arg(const json::Invocation& inv);
// `discard_transfer`, `pause_transfer`, `resume_transfer`: direction.
Result<Direction> direction_from_command_arg(const json::Invocation& inv);

}  // namespace pelnix::records
