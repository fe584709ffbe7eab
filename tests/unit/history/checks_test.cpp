// The local checks of a read update, and the attachment-record check of the sync pass.

#include "core/history/history_queries.hpp"
#include "core/history/read_state.hpp"
#include "core/records/attachment_check.hpp"
#include "history_fixture.hpp"

namespace pelnix::testing {
namespace {

class ReadUpdateCheck : public HistoryFixture {};

TEST_F(ReadUpdateCheck, PositionsAndViewedMessagesAgainstTheHistory) {
  // Seqs 1 to 3 belong to kChat and seq 4 to kOtherChat. Hiding seq 2 has to come after this,
  // because a message can be hidden only once it is stored in the chat named.
  store({message(1, 1, "visible"), message(2, 2, "hidden"), message(3, 3, "recalled"),
         message(4, 4, "elsewhere", kOtherChat)});
  store({}, {{5, 3}});
  ASSERT_TRUE(history::hide_stored_message(db, kChat, 2));
  const std::string syncing = "Wait for the conversation to finish syncing";
  const std::string unavailable = "This message is unavailable";
  struct Case {
    std::optional<std::int64_t> through, viewed;
    std::string expected;  // empty: accepted
  };
  // `through` passes for 1, 2 and 3 but not for 4, which is stored in kOtherChat, nor for 99,
  // which is stored nowhere. `viewed` asks for more: the message must also be neither hidden nor
  // recalled, so 2 and 3 are good positions and yet cannot be reported as viewed.
  const std::vector<Case> cases = {
      {{}, {}, ""},         {1, {}, ""},          {2, {}, ""},  // hidden counts as stored
      {3, {}, ""},                                              // so does recalled
      {4, {}, syncing},     {99, {}, syncing},    {{}, 1, ""},      {{}, 2, unavailable},
      {{}, 3, unavailable}, {{}, 4, unavailable}, {99, 2, syncing},  // the position is checked
                                                                     // first
  };
  for (const auto& c : cases) {
    // The middle field of the update stays empty in each case, so the result depends on the
    // position and the viewed message alone.
    auto r = history::check_read_update(db, kChat, records::ReadUpdate{c.through, {}, c.viewed});
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected)
        << "through " << c.through.value_or(-1) << " viewed " << c.viewed.value_or(-1);
  }
}

TEST(AttachmentCheck, NamesSizesAndDigests) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> names = {
      {"report.pdf", true},
      {"", false},
      {"trailing.", false},
      {"trailing ", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\u0085x", false},
      {"\u00a0nbsp ok", true},
      {"CON", false},
      {"con.txt", false},
      {"Con .tar.gz", false},
      {"conin$", false},
      {"CONOUT$.log", false},
      {"COM1", false},
      {"lpt9.txt", false},
      {"COM\u00b9", false},
      {"LPT\u00b3.x", false},
      {"COM0", true},
      {"COM10", true},
      {"COM", true},
      {" CON", true},
      {".hidden", true},
      {"CONSOLE", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {std::string(127, 'x') + "\U0001F600", true},
      {std::string(254, 'x') + "\U0001F600", false},
  };
  for (const auto& c : names) EXPECT_EQ(records::check_windows_name(c.name), c.ok) << c.name;

  records::Attachment a = attachment("ok.txt");
  EXPECT_TRUE(records::validate_attachment(a));
  a.size = records::kMaxAttachmentSize + 1;
  EXPECT_FALSE(records::validate_attachment(a));
  // The limit itself is still accepted. Going back to it also leaves the digest as the one thing
  // that can fail in the loop below.
  a.size = records::kMaxAttachmentSize;
  EXPECT_TRUE(records::validate_attachment(a));
  // Two digests have the wrong length. The other two have 64 characters but end in a capital or in
  // a letter that is no hex digit, so just lowercase hex passes.
  for (const std::string& digest : {std::string(63, 'a'), std::string(65, 'a'),
                                    std::string(63, 'a') + "F", std::string(63, 'a') + "g"}) {
    a.sha256 = digest;
    EXPECT_FALSE(records::validate_attachment(a)) << digest;
  }
}

}  // namespace
}  // namespace pelnix::testing
