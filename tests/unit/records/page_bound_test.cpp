#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/records/directory.hpp"
#include "core/records/messages.hpp"
#include "core/records/profiles.hpp"
#include "core/records/receipts.hpp"
#include "core/records/users.hpp"

// What goes to the page is written by the descriptors of these records, so a key added to one
// of them reaches the page; none may be a bearer token or an API key.

namespace pelnix::records {
namespace {

template <class T>
std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  for (const json::FieldDesc& f : json_descriptor(json::Tag<T>{}).fields) out.push_back(f.name);
  return out;
}

TEST(PageBoundRecords, CarryNoTokenOrKey) {
  const std::vector<std::vector<std::string_view>> records = {
      keys<User>(),           keys<Attachment>(),     keys<Message>(),
      keys<SyncState>(),      keys<Page>(),           keys<Directory>(),
      keys<Conversation>(),   keys<PendingContact>(), keys<Profile>(),
      keys<ContactNotes>(),   keys<GroupInvite>(),    keys<GroupInvitePreview>(),
      keys<MessageReceipt>(),
  };
  for (const auto& record : records) {
    for (std::string_view key : record) {
      EXPECT_EQ(key.find("token"), std::string_view::npos) << key;
      EXPECT_EQ(key.find("key"), std::string_view::npos) << key;
      EXPECT_EQ(key.find("password"), std::string_view::npos) << key;
    }
  }
}

}  // namespace
}  // namespace pelnix::records
