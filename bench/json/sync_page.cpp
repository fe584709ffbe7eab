/*
 * Builds a sync page as typed records and returns its JSON text. Contacts are made first,
 * conversations take their members from them, and messages refer to both, so the loops must keep
 * their order. One generator with a fixed seed feeds the ids, so the same count gives the same
 * records on each call, and runs of the benchmarks stay comparable.
 */
#include "bench/json/sync_page.hpp"

#include <random>

#include "core/json/record.hpp"
#include "core/records/messages.hpp"

namespace pelnix::bench {

std::string sync_page_text(int messages) {
  std::mt19937_64 rng(42);
  auto uuid = [&] {
    Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
    return id;
  };
  auto user = [&](int i) { return records::User{uuid(), "user_" + std::to_string(i)}; };
  records::SyncPage page;
  for (int i = 0; i < 20; ++i) page.directory.contacts.push_back(user(i));
  for (int c = 0; c < 10; ++c) {
    records::Conversation conv{
        uuid(),
        c % 3 == 0 ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt,
        {page.directory.contacts[c], page.directory.contacts[(c + 1) % 20]},
        1700000000000 + c,
        "Last message preview text",
        1000 + c,
        1000 + c,
        c % 4,
        990 + c};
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
    records::Message m;
    m.seq = 5000 + i;
    m.conversation_id = page.directory.conversations[static_cast<std::size_t>(i % 10)].id;
    m.sender = page.directory.contacts[static_cast<std::size_t>(i % 20)];
    m.created_at = 1700000000000 + i * 1000;
    // Messages 3, 10, 17 and so on carry an attachment in place of text, 14 of them in a page of
    // 100. Message 3 is a folder, message 10 a file.
    if (i % 7 == 3) {
      m.attachment = records::Attachment{
          uuid(), "holiday-photos-" + std::to_string(i) + ".zip",
          i % 2 ? records::AttachmentKind::Folder : records::AttachmentKind::File,
          static_cast<std::uint64_t>(123456 + i),
          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
    } else {
      m.text = texts[i % 5];
    }
    if (i % 11 == 5) m.ai_provider = records::AiProvider::DeepSeek;
    // The first reply is message 2, seq 5002 to 5000, so none points before the start of the page.
    if (i % 5 == 2) m.reply_to = m.seq - 2;
    page.messages.push_back(std::move(m));
  }
  page.recalls.push_back({9000, 5001});
  page.server_time = 1700000123456;
  page.delivery_batch = uuid();
  return json::to_json(page);
}

}  // namespace pelnix::bench
