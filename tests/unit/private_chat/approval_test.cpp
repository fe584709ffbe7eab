/*
 * Pins the exact bytes that stand for a room in an approval, then shows that a guest derives the
 * same ones from differently spelled offers. The signature covers these bytes and not the parsed
 * room, so the two sides must agree on each of them. The last test signs them with certificates
 * from a test authority and varies room, account, time and authority to see which consents hold.
 */
#include "core/private_chat/approval.hpp"

#include <gtest/gtest.h>

#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

using test::uuid;

// Fixed ids keep the expected text constant. Fields not set here keep their defaults, seen in the
// JSON as 32 zero bytes, an empty list and false.
Room sample_room() {
  Room room;
  room.id = uuid("b1e2c3d4-a5f6-4789-8abc-def012345678");
  room.conversation = uuid("3c9e1f7a-2b4d-4e6f-8a1c-5d7e9f0a2b4c");
  room.host = uuid("5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f");
  return room;
}

// Built from a range, so the zero byte inside the signing bytes does not end the string.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Approvals, BytesOfASampleRoom) {
  const std::string json =
      R"({"id":"b1e2c3d4-a5f6-4789-8abc-def012345678","conversation":"3c9e1f7a-2b4d-4e6f-8a1c-)"
      R"(5d7e9f0a2b4c","host":"5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f","host_device":[0,0,0,0,0,0,)"
      R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"invited":[],"open":false})";
  ASSERT_EQ(json.size(), 251u);
  const auto bytes = approval_signing_bytes(sample_room());
  // A prefix of 26 characters, one zero byte and 251 bytes of JSON make 278; eight bytes of time
  // then give 286. The zero is added as a char because a C string would end at it.
  EXPECT_EQ(text_of(bytes), std::string("pelnix-private-approval-v1") + '\0' + json);
  EXPECT_EQ(bytes.size(), 278u);
  const std::array<std::uint8_t, 8> time{0, 0, 0, 0, 0x66, 0x6a, 0x3b, 0x80};
  const auto message = concat_bytes({bytes, time});
  EXPECT_EQ(message.size(), 286u);
  EXPECT_EQ(std::vector<std::uint8_t>(message.end() - 8, message.end()),
            std::vector<std::uint8_t>(time.begin(), time.end()));
  EXPECT_TRUE(concat_bytes({}).empty());
}

// The guest rebuilds the bytes from the room it read out of the host's offer, however the text
// it received was spelled.
TEST(Approvals, BothSidesBuildTheSameBytes) {
  Room host_room = sample_room();
  // One offer below omits the conversation and another holds null; both must read as absent.
  host_room.conversation.reset();
  host_room.invited = {uuid("0a000000-0000-4000-8000-000000000001"),
                       uuid("0b000000-0000-4000-8000-000000000002")};
  host_room.host_device[0] = 255;
  const auto host_bytes = approval_signing_bytes(host_room);
  // The host's own encoding comes first, then an object with reordered keys, an unknown field and
  // ids in other notations, then a form of positional arrays without keys.
  const std::string offers[] = {
      records::wire_to_json(records::WireOffer{host_room, false}),
      R"({"decided":false,"room":{"open":false,"invited":["{0A000000-0000-4000-8000-000000000001}",)"
      R"("urn:uuid:0b000000-0000-4000-8000-000000000002"],"extra":[1,{"k":2}],)"
      R"("host_device":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"( "host" : "5F0C8E2A9B3D4C71A6E41D2B3C4D5E6F", "id":"B1E2C3D4-A5F6-4789-8ABC-DEF012345678"},)"
      R"("type":"offer"})",
      R"(["offer",["b1e2c3d4-a5f6-4789-8abc-def012345678",null,"5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f",)"
      R"([255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"(["0a000000000040008000000000000001","0b000000-0000-4000-8000-000000000002"],false],true])",
  };
  for (const auto& offer : offers) {
    const auto read = records::parse_wire(offer);
    ASSERT_TRUE(read) << offer << ": " << read.error().describe();
    const Room& guest_room = std::get<records::WireOffer>(*read).room;
    EXPECT_EQ(approval_signing_bytes(guest_room), host_bytes) << offer;
  }
}

TEST(Approvals, AConsentHoldsOnlyForItsRoomAccountAndTime) {
  testing::TestLanAuthority authority, foreign;
  const Uuid guest = Uuid::new_v4();
  const std::int64_t day = 86400, t = testing::unix_seconds_now();
  // This certificate runs from two days ago to tomorrow, the next one from two days ago to
  // yesterday. A consent signed 1.5 days ago falls inside the second, so it holds although that
  // certificate has expired since.
  const auto signer = authority.issue(guest, "grace", t - 2 * day, t + day);
  const auto expired_since = authority.issue(guest, "grace", t - 2 * day, t - day);
  const auto checker = authority.issue(Uuid::new_v4(), "ada");
  const auto foreign_checker = foreign.issue(Uuid::new_v4(), "ada");
  const Room room = sample_room();
  // One differing flag is enough to change the signed bytes.
  Room other_room = room;
  other_room.open = true;
  const auto bytes = approval_signing_bytes(room);
  const auto now = static_cast<std::uint64_t>(testing::unix_seconds_now());
  const auto signed_at = [&](std::uint64_t at) {
    return *lan::sign_consent_at(*signer, bytes, at);
  };

  // One second is well within the allowed age, so this case can fail only because the signature
  // covers the time.
  auto moved = signed_at(now);
  moved.signed_at -= 1;
  // With fresh set, an age of 60 s passes and 61 s does not. Without it a day-old consent passes,
  // but one dated 61 s ahead is still refused.
  const struct {
    std::string title;
    records::Consent consent;
    std::vector<std::uint8_t> bytes;
    Uuid account;
    bool fresh;
    const lan::LanIdentity* checker;
    std::string error;  // empty: accepted; "*": the certificate check's own text
  } cases[] = {
      {"fresh", *lan::sign_consent(*signer, bytes), bytes, guest, true, checker.get(), ""},
      {"60 s old, fresh", signed_at(now - 60), bytes, guest, true, checker.get(), ""},
      {"a day old, not fresh", signed_at(now - day), bytes, guest, false, checker.get(), ""},
      {"61 s old, fresh", signed_at(now - 61), bytes, guest, true, checker.get(),
       "Invalid approval timestamp."},
      {"61 s ahead", signed_at(now + 61), bytes, guest, false, checker.get(),
       "Invalid approval timestamp."},
      {"another room", signed_at(now), approval_signing_bytes(other_room), guest, true,
       checker.get(), "Could not verify account approval."},
      {"another account", signed_at(now), bytes, Uuid::new_v4(), true, checker.get(),
       "This approval belongs to another account."},
      {"signing time changed", moved, bytes, guest, true, checker.get(),
       "Could not verify account approval."},
      {"valid when signed, expired since",
       *lan::sign_consent_at(*expired_since, bytes, now - day - day / 2), bytes, guest, false,
       checker.get(), ""},
      {"before the certificate", signed_at(now - 3 * day), bytes, guest, false, checker.get(), "*"},
      {"another authority", signed_at(now), bytes, guest, true, foreign_checker.get(), "*"},
  };
  for (const auto& c : cases) {
    // The checker's clock is pinned: a slow machine must not age the boundary cases.
    const auto checked =
        lan::verify_consent_at(*c.checker, c.consent, c.bytes, c.account, c.fresh, now);
    // Google Test evaluates the streamed text only on failure, so error() is not read from a
    // success.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.title << ": " << checked.error().describe();
    } else if (c.error == "*") {
      ASSERT_FALSE(checked) << c.title;
      // A certificate refusal must stay distinguishable from a bad signature.
      EXPECT_NE(checked.error().message(), "Could not verify account approval.") << c.title;
    } else {
      ASSERT_FALSE(checked) << c.title;
      EXPECT_EQ(checked.error().message(), c.error) << c.title;
    }
  }
}

}  // namespace
}  // namespace pelnix::private_chat
