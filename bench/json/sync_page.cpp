#include "bench/json/sync_page.hpp"

#include <random>

#include "core/json/record.hpp"

namespace pelnix::bench {

using json::defaulted;
using json::field;
using json::omit_if_absent;
using json::record;

const json::RecordDesc& json_descriptor(json::Tag<User>) {
  static const auto d = record<User>("User", field<&User::id>("id"), field<&User::handle>("handle"));
  return d;
}
const json::UnitEnumDesc& json_descriptor(json::Tag<Kind>) {
  static const json::UnitEnumDesc d{"AttachmentKind", {"file", "folder"}};
  return d;
}
const json::UnitEnumDesc& json_descriptor(json::Tag<Provider>) {
  static const json::UnitEnumDesc d{"AiProvider", {"open_ai", "deep_seek", "grok"}};
  return d;
}
const json::RecordDesc& json_descriptor(json::Tag<Attachment>) {
  static const auto d = record<Attachment>("Attachment", field<&Attachment::id>("id"),
      field<&Attachment::name>("name"), field<&Attachment::kind>("kind"),
      field<&Attachment::size>("size"), field<&Attachment::sha256>("sha256"));
  return d;
}
const json::RecordDesc& json_descriptor(json::Tag<Message>) {
  static const auto d = record<Message>("Message", field<&Message::seq>("seq"),
      field<&Message::conversation_id>("conversation_id"), field<&Message::sender>("sender"),
      field<&Message::created_at>("created_at"), field<&Message::text>("text"),
      field<&Message::attachment>("attachment"),
      field<&Message::ai_provider>("ai_provider", defaulted | omit_if_absent),
      field<&Message::recalled>("recalled", defaulted),
      field<&Message::reply_to>("reply_to", defaulted | omit_if_absent));
  return d;
}
const json::RecordDesc& json_descriptor(json::Tag<Conversation>) {
  static const auto d = record<Conversation>("Conversation", field<&Conversation::id>("id"),
      field<&Conversation::title>("title"), field<&Conversation::members>("members"),
      field<&Conversation::activity_at>("activity_at"), field<&Conversation::preview>("preview"),
      field<&Conversation::preview_seq>("preview_seq", defaulted),
      field<&Conversation::latest_seq>("latest_seq", defaulted),
      field<&Conversation::unread>("unread", defaulted),
      field<&Conversation::read_through>("read_through", defaulted));
  return d;
}
const json::RecordDesc& json_descriptor(json::Tag<Directory>) {
  static const auto d = record<Directory>("Directory", field<&Directory::contacts>("contacts"),
      field<&Directory::conversations>("conversations"),
      field<&Directory::remarks>("remarks", defaulted), field<&Directory::avatars>("avatars", defaulted),
      field<&Directory::read_receipts>("read_receipts", defaulted));
  return d;
}
const json::RecordDesc& json_descriptor(json::Tag<Recall>) {
  static const auto d =
      record<Recall>("MessageRecall", field<&Recall::seq>("seq"), field<&Recall::message_seq>("message_seq"));
  return d;
}
const json::RecordDesc& json_descriptor(json::Tag<SyncPage>) {
  static const auto d = record<SyncPage>("SyncPage", field<&SyncPage::directory>("directory"),
      field<&SyncPage::messages>("messages"), field<&SyncPage::recalls>("recalls", defaulted),
      field<&SyncPage::server_time>("server_time", defaulted),
      field<&SyncPage::delivery_batch>("delivery_batch", defaulted));
  return d;
}

std::string sync_page_text(int messages) {
  std::mt19937_64 rng(42);
  auto uuid = [&] {
    Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
    return id;
  };
  auto user = [&](int i) { return User{uuid(), "user_" + std::to_string(i)}; };
  SyncPage page;
  for (int i = 0; i < 20; ++i) page.directory.contacts.push_back(user(i));
  for (int c = 0; c < 10; ++c) {
    Conversation conv{uuid(), c % 3 == 0 ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt,
                      {page.directory.contacts[c], page.directory.contacts[(c + 1) % 20]},
                      1700000000000 + c, "Last message preview text", 1000 + c, 1000 + c, c % 4, 990 + c};
    page.directory.conversations.push_back(conv);
    page.directory.remarks[page.directory.contacts[c].id] = "remark " + std::to_string(c);
    page.directory.avatars[page.directory.contacts[c].id] = uuid();
  }
  const char* texts[] = {
      "See you at the station at nine, the train leaves at 9:15 sharp.",
      "Here is the report you asked for; pages 3-7 have the numbers \"as agreed\".",
      "Grüße aus München! Das Wetter ist schön und die Stadt ist voller Leute.",
      "line one\nline two\n\ttabbed line three",
      "ok",
  };
  for (int i = 0; i < messages; ++i) {
    Message m;
    m.seq = 5000 + i;
    m.conversation_id = page.directory.conversations[static_cast<std::size_t>(i % 10)].id;
    m.sender = page.directory.contacts[static_cast<std::size_t>(i % 20)];
    m.created_at = 1700000000000 + i * 1000;
    if (i % 7 == 3) {
      m.attachment = Attachment{uuid(), "holiday-photos-" + std::to_string(i) + ".zip", i % 2 ? Kind::Folder : Kind::File,
                                static_cast<std::uint64_t>(123456 + i),
                                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
    } else {
      m.text = texts[i % 5];
    }
    if (i % 11 == 5) m.ai_provider = Provider::DeepSeek;
    if (i % 5 == 2) m.reply_to = m.seq - 2;
    page.messages.push_back(std::move(m));
  }
  page.recalls.push_back({9000, 5001});
  page.server_time = 1700000123456;
  page.delivery_batch = uuid();
  return json::to_json(page);
}

}  // namespace pelnix::bench
