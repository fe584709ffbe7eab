/*
 * Turns messages, sync pages and history pages into JSON and back through one descriptor per
 * record. The sync reply can be built whole from a SyncState, or from a reusable head to which the
 * clock, counters and revision are appended as plain text. The two ways meet at the "server_now"
 * member, so the field order of SyncState matters here. Stored payloads are decoded one by one
 * into a page, and the first failure ends the work.
 */
#include "core/records/messages.hpp"

#include "core/json/command.hpp"
#include "core/json/record.hpp"

namespace pelnix::records {

using json::defaulted;
using json::field;
using json::omit_if_absent;

const json::RecordDesc& json_descriptor(json::Tag<Message>) {
  // A message without ai_provider and reply_to is written with seven keys. The recalled flag is
  // defaulted but not omit_if_absent, so it is written even when false.
  static const json::RecordDesc desc = json::record<Message>(
      "Message", field<&Message::seq>("seq"), field<&Message::conversation_id>("conversation_id"),
      field<&Message::sender>("sender"), field<&Message::created_at>("created_at"),
      field<&Message::text>("text"), field<&Message::attachment>("attachment"),
      field<&Message::ai_provider>("ai_provider", defaulted | omit_if_absent),
      field<&Message::recalled>("recalled", defaulted),
      field<&Message::reply_to>("reply_to", defaulted | omit_if_absent));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<MessageRecall>) {
  static const json::RecordDesc desc =
      json::record<MessageRecall>("MessageRecall", field<&MessageRecall::seq>("seq"),
                                  field<&MessageRecall::message_seq>("message_seq"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<SyncPage>) {
  static const json::RecordDesc desc = json::record<SyncPage>(
      "SyncPage", field<&SyncPage::directory>("directory"), field<&SyncPage::messages>("messages"),
      field<&SyncPage::recalls>("recalls", defaulted),
      field<&SyncPage::server_time>("server_time", defaulted),
      field<&SyncPage::delivery_batch>("delivery_batch", defaulted));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<SyncState>) {
  // "server_now" has to follow "recalled" directly: encode_sync_head cuts the text there, and a
  // field placed between them would become part of the head.
  static const json::RecordDesc desc = json::record<SyncState>(
      "SyncState", field<&SyncState::directory>("directory"),
      field<&SyncState::recalled>("recalled"), field<&SyncState::server_now>("server_now"),
      field<&SyncState::last_seq>("last_seq"), field<&SyncState::latest_ai_seq>("latest_ai_seq"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Page>) {
  static const json::RecordDesc desc =
      json::record<Page>("Page", field<&Page::items>("items"), field<&Page::has_more>("has_more"));
  return desc;
}

Result<Message> message_from_json(std::string_view payload) {
  return json::parse<Message>(payload);
}

std::string message_to_json(const Message& message) {
  return json::to_json(message);
}

Result<SyncPage> sync_page_from_json(std::span<const std::uint8_t> body) {
  return json::parse<SyncPage>(body);
}

std::string encode_sync_reply(const SyncState& state) {
  return json::encode_reply(state);
}
namespace {
// Where the members after the head begin in the SyncState's text.
constexpr std::string_view kClockMember = R"(,"server_now":)";
}  // namespace

std::string encode_sync_head(const Directory& directory,
                             const std::vector<std::int64_t>& recalled) {
  // Written by the record's own descriptor, so the head reads exactly as the whole state does.
  SyncState state;
  state.directory = directory;
  state.recalled = recalled;
  // The clock and counters are still zero in this state; they only give the cut below its place
  // and are dropped with it.
  std::string text = encode_sync_reply(state);
  // Quotes inside JSON strings are escaped, so no message preview or title can imitate the marker,
  // and rfind takes the last match. For recalled 4 and 9, the text ends as "recalled":[4,9] with
  // the object still open.
  text.resize(text.rfind(kClockMember));
  return text;
}

// The head must be an object left open, without its closing brace, as encode_sync_head returns it
// or as kUnchangedSyncHead spells it; it is not checked here.
std::string encode_sync_reply(std::string_view head, std::int64_t server_now, std::int64_t last_seq,
                              std::int64_t latest_ai_seq, std::uint64_t revision) {
  std::string text;
  // The fixed text takes 56 bytes, which leaves 40 for the four numbers. Longer numbers only cost
  // a reallocation.
  text.reserve(head.size() + 96);
  text.append(head)
      .append(kClockMember)
      .append(std::to_string(server_now))
      .append(R"(,"last_seq":)")
      .append(std::to_string(last_seq))
      .append(R"(,"latest_ai_seq":)")
      .append(std::to_string(latest_ai_seq))
      .append(R"(,"revision":)")
      .append(std::to_string(revision))
      .append("}");
  return text;
}

std::string encode_page_reply(const Page& page) {
  return json::encode_reply(page);
}
std::string encode_quoted_message_reply(const std::optional<Message>& message) {
  return json::encode_reply(message);
}

Result<> next_decoded_message(std::string_view payload, std::vector<Message>& out) {
  // A payload that fails to decode returns its error before the push, so the list keeps its
  // earlier content.
  out.push_back(PELNIX_TRY(message_from_json(payload)));
  return {};
}

Result<std::vector<Message>> collect_messages(std::span<const std::string> payloads) {
  std::vector<Message> out;
  out.reserve(payloads.size());
  for (const std::string& payload : payloads) PELNIX_TRY(next_decoded_message(payload, out));
  return out;
}

}  // namespace pelnix::records
