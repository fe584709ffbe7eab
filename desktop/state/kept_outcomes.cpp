/*
 * Builds the JSON replies by appending text: plain strings pass through the JSON writer, while
 * nested records go in as the JSON their own encoders return. Taking the outcomes empties both
 * lists; no lock is taken here, so the caller must hold the one guarding them.
 */
#include "desktop/state/kept_outcomes.hpp"

#include "core/json/json.hpp"

namespace pelnix::desktop {

namespace {

// The writer adds the surrounding quotes and the escapes: a"b becomes "a\"b".
std::string quoted(std::string text) {
  return json::write_json_value(json::Value(std::move(text)));
}

}  // namespace

std::string kept_send_to_json(const KeptSend& send) {
  return std::string("{\"conversation\":")
      .append(quoted(send.conversation.to_string()))
      .append(",\"message\":")
      .append(records::send_message_to_json(send.message))
      .append(",\"error\":")
      .append(quoted(send.error))
      .append(",\"started_at\":")
      .append(std::to_string(send.started_at))
      .append("}");
}

std::string take_kept_outcomes(KeptOutcomes& kept, const Uuid& account) {
  std::string out = "{\"sends\":[";
  bool first = true;
  for (const KeptSend& send : kept.sends) {
    if (send.account != account) continue;
    // `first` changes only after a match, so entries of accounts A, B, A give A two objects with
    // one comma between them.
    out.append(first ? "" : ",").append(kept_send_to_json(send));
    first = false;
  }
  out.append("],\"ai_answers\":[");
  first = true;
  for (const KeptAiAnswer& answer : kept.ai_answers) {
    if (answer.account != account) continue;
    out.append(first ? "" : ",")
        .append("{\"conversation\":")
        .append(quoted(answer.conversation.to_string()))
        .append(",\"disclosure\":")
        .append(quoted(answer.disclosure.to_string()))
        .append(",\"assistant\":")
        .append(records::assistant_to_json(answer.assistant))
        .append(",\"reply\":")
        .append(records::encode_ai_send_reply(answer.reply))
        .append("}");
    first = false;
  }
  out.append("]}");
  // A second call right after this one returns two empty arrays.
  kept = KeptOutcomes{};
  return out;
}

}  // namespace pelnix::desktop
