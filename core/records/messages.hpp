#pragma once

// One chat message and the records that carry messages between the service, the history and
// the page. The stored payload of an `inbox` row is exactly what message_to_json writes; the
// history's queries read "$.created_at", "$.text", "$.recalled", "$.ai_provider", "$.sender.id"
// and "$.attachment.*" out of it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/directory.hpp"
#include "core/records/users.hpp"

namespace pelnix::records {

struct Message {
  std::int64_t seq = 0;  // the service's single order across all conversations
  Uuid conversation_id;
  User sender;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> text;
  std::optional<Attachment> attachment;
  std::optional<AiProvider> ai_provider;  // only on an AI reply
  bool recalled = false;
  std::optional<std::int64_t> reply_to;  // the quoted message's seq

  friend bool operator==(const Message&, const Message&) = default;
};

struct MessageRecall {
  std::int64_t seq = 0;  // the recall's own place in the order
  std::int64_t message_seq = 0;

  friend bool operator==(const MessageRecall&, const MessageRecall&) = default;
};

// One answer of GET /v1/sync.
struct SyncPage {
  Directory directory;
  std::vector<Message> messages;
  std::vector<MessageRecall> recalls;
  std::optional<std::int64_t> server_time;
  std::optional<Uuid> delivery_batch;

  friend bool operator==(const SyncPage&, const SyncPage&) = default;
};

// The `sync` command's result.
struct SyncState {
  Directory directory;
  std::vector<std::int64_t> recalled;  // ascending
  std::int64_t server_now = 0;
  std::int64_t last_seq = 0;
  std::int64_t latest_ai_seq = 0;
};

// The result of `messages` and `files`: at most 60 messages, and whether a 61st matched.
struct Page {
  std::vector<Message> items;
  bool has_more = false;
};

const json::RecordDesc& json_descriptor(json::Tag<Message>);
const json::RecordDesc& json_descriptor(json::Tag<MessageRecall>);
const json::RecordDesc& json_descriptor(json::Tag<SyncPage>);
const json::RecordDesc& json_descriptor(json::Tag<SyncState>);
const json::RecordDesc& json_descriptor(json::Tag<Page>);

// One stored payload, a whole text.
Result<Message> message_from_json(std::string_view payload);
// Seven, eight or nine keys: `ai_provider` and `reply_to` only when they have a value.
std::string message_to_json(const Message& message);

// The body of the /v1/sync answer.
Result<SyncPage> sync_page_from_json(std::span<const std::uint8_t> body);

std::string encode_sync_reply(const SyncState& state);

// The `sync` reply in the two parts that change at different rates. The head, the directory
// and the recalled list ('{"directory":...,"recalled":[...]', the start of the reply), stays
// the same from pass to pass until the history changes; the reply adds the clock, the counters
// and the revision that names the head. A page that sends back the revision it holds gets the
// unchanged head instead: both members null.
std::string encode_sync_head(const Directory& directory, const std::vector<std::int64_t>& recalled);
inline constexpr std::string_view kUnchangedSyncHead = R"({"directory":null,"recalled":null)";
std::string encode_sync_reply(std::string_view head, std::int64_t server_now, std::int64_t last_seq,
                              std::int64_t latest_ai_seq, std::uint64_t revision);
std::string encode_page_reply(const Page& page);
// "null" when the message is not stored or hidden on this device.
std::string encode_quoted_message_reply(const std::optional<Message>& message);

// The step of collect_messages: decodes one payload onto the end of `out`.
Result<> next_decoded_message(std::string_view payload, std::vector<Message>& out);
// The stored payloads of one page, in query order, as messages in the same order; the first
// payload that fails to decode fails the whole page.
Result<std::vector<Message>> collect_messages(std::span<const std::string> payloads);

}  // namespace pelnix::records
