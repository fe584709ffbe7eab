/*
 * Checks how private chat records are read from JSON and written back. One test runs the shared
 * fixture table, in which a name selects the function that handles a case; the others build values
 * in code and compare them with exact text or exact results. The last part covers socket address
 * texts and two helpers that collect users and ids. The tests share no state, so their order does
 * not matter.
 */
#include "core/records/private_chat.hpp"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "core/json/record.hpp"
#include "tests/unit/records/case_reader.hpp"

namespace pelnix::records {
namespace {

using test::case_reader;
using test::framework_writer;
using test::golden_writer;

// Adds the quotes that make the text a JSON string and reads it with the record parser. The result
// is dereferenced unchecked, so pass only well-formed UUIDs.
Uuid uuid(std::string_view text) {
  return *json::parse<Uuid>("\"" + std::string(text) + "\"");
}

TEST(PrivateChatRecords, Fixtures) {
  // A generic lambda stands in for the reader so that it can be passed as one object whatever
  // input type it is called with. The decltype return type makes an unsupported input type a
  // failed substitution instead of an error inside the body.
  const auto read_wire = [](auto in) -> decltype(parse_wire(in)) { return parse_wire(in); };
  const auto read_credential = [](auto in) -> decltype(lan_credential_from_json(in)) {
    return lan_credential_from_json(in);
  };
  using Payload = std::map<std::string, std::optional<Uuid>>;
  // "id" must be present and not null, because it is dereferenced; "conversation" must be present
  // but may be null. A missing key makes at() throw.
  const auto payload = [](const Payload& m) {
    return private_invitation_accepted_payload(*m.at("id"), m.at("conversation"));
  };
  test::run_fixture_family(
      "private_chat",
      {
          {"wire", case_reader(read_wire, wire_to_json)},
          {"room", golden_writer<Room>(room_to_json)},
          {"private_code", case_reader(private_code_from_json, private_code_to_json)},
          {"lan_credential", case_reader(read_credential, framework_writer)},
          {"credential_request", golden_writer<CredentialRequest>(credential_request_to_json)},
          {"invitation_payload", golden_writer<Payload>(payload)},
      });
}

// The approval bytes contain the room's text, rebuilt on the verifying device from its own copy:
// built here from values, not read, it must come out exactly as the other device wrote it.
TEST(PrivateChatRecords, RoomTextIsByteExact) {
  // The id is given in upper case and expected in lower case. The device bytes run from 0 to 30
  // and end in 255, which shows that they are written as unsigned numbers in a list of 32, not as
  // text.
  Room room;
  room.id = uuid("B1E2C3D4-A5F6-4789-8ABC-DEF012345678");
  room.host = uuid("5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f");
  std::iota(room.host_device.begin(), room.host_device.end(), std::uint8_t{0});
  room.host_device[31] = 255;
  room.invited = {uuid("8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d")};
  EXPECT_EQ(
      room_to_json(room),
      R"({"id":"b1e2c3d4-a5f6-4789-8abc-def012345678","conversation":null,)"
      R"("host":"5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f","host_device":[0,1,2,3,4,5,6,7,8,9,10,11,12,)"
      R"(13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,255],)"
      R"("invited":["8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d"],"open":false})");
  // The same room with its other choices: a conversation that is set, an open room and an empty
  // invited list. The offer must embed exactly the text that room_to_json gives for the room
  // alone.
  room.conversation = uuid("3c9e1f7a-2b4d-4e6f-8a1c-5d7e9f0a2b4c");
  room.open = true;
  room.invited.clear();
  const Wire offer = WireOffer{room, true};
  EXPECT_EQ(wire_to_json(offer),
            R"({"type":"offer","room":)" + room_to_json(room) + R"(,"decided":true})");
  EXPECT_EQ(wire_to_json(WireLeave{}), R"({"type":"leave"})");
  EXPECT_EQ(wire_to_json(WireDecision{}), R"({"type":"decision","approval":null})");
}

TEST(PrivateChatRecords, FrameBodiesMustBeUtf8) {
  // The byte C3 opens a two-byte UTF-8 sequence, but the closing quote follows where a
  // continuation byte belongs. Only the start of the message is compared below, so its position
  // details may vary.
  const std::string body = "{\"type\":\"say\",\"text\":\"\xC3\"}";
  const auto read = parse_wire(test::bytes_of(body));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("invalid unicode code point"))
      << read.error().message();
}

TEST(PrivateChatRecords, PrivateCodeRoundTripsThroughThePage) {
  PrivateCode code{
      uuid("b1e2c3d4-a5f6-4789-8abc-def012345678"),
      uuid("5f0c8e2a-9b3d-4c71-a6e4-1d2b3c4d5e6f"),
      {SocketAddress::v4({192, 168, 1, 20}, 47321),
       SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 3)},
      uuid("c0ffee00-1234-4abc-8def-0123456789ab"),
      1718000000000};
  // The writer returns text while the reader takes a parsed value, so the text goes through the
  // JSON parser in between.
  const auto value = json::parse_json_value(private_code_to_json(code));
  ASSERT_TRUE(value);
  const auto back = private_code_from_json(*value);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, code);
}

TEST(PrivateChatRecords, SocketAddressTexts) {
  const struct {
    std::string_view text;
    std::string_view written;  // empty: refused
  } cases[] = {
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"[::]:1", "[::]:1"},
      {"[1::]:1", "[1::]:1"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[::2:3:4:5:6:7:8]:1", "[0:2:3:4:5:6:7:8]:1"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
      {"[::1.2.3.4]:1", "[::102:304]:1"},
      {"[64:ff9b::192.0.2.33]:1", "[64:ff9b::c000:221]:1"},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
      {"256.1.1.1:1", ""},
      {"1.2.3:1", ""},
      {"1.2.3.4.5:1", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+1", ""},
      {" 1.2.3.4:1", ""},
      {"1.2.3.4:1 ", ""},
      {"[1.2.3.4]:1", ""},
      {"[::1]", ""},
      {"::1:80", ""},
      {"[1:2:3:4:5:6:7:8:9]:1", ""},
      {"[1::2::3]:1", ""},
      {"[12345::]:1", ""},
      {"[fe80::1%]:1", ""},
      {"[fe80::1%4294967296]:1", ""},
      {"[1.2.3.4::]:1", ""},
      {"localhost:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto address = parse_socket_address(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(address) << c.text;
    } else {
      // The word "refused" equals no expected text, so an address wrongly refused shows up as a
      // mismatch and the empty result is never dereferenced.
      EXPECT_EQ(address ? address->to_string() : "refused", c.written) << c.text;
    }
  }
}

TEST(PrivateChatRecords, InvitationPayloadWritesTheRoomFirst) {
  const Uuid id = uuid("b1e2c3d4-a5f6-4789-8abc-def012345678");
  // A missing conversation is written as null; its key is not left out.
  EXPECT_EQ(private_invitation_accepted_payload(id, std::nullopt),
            R"({"id":"b1e2c3d4-a5f6-4789-8abc-def012345678","conversation":null})");
  EXPECT_EQ(json::write_json_value(optional_uuid_to_value(std::nullopt)), "null");
}

TEST(PrivateChatRecords, CollectParticipants) {
  const User ada{Uuid::new_v4(), "ada"}, grace{Uuid::new_v4(), "grace"};
  const Uuid stranger = Uuid::new_v4();
  const std::vector<User> members{ada, grace};
  const auto ids = [](std::initializer_list<Uuid> list) { return std::vector<Uuid>(list); };

  EXPECT_EQ(*collect_participants({}, members), std::vector<User>{});
  // The result follows the order of the choice, not of the members, and a person chosen twice
  // appears twice.
  EXPECT_EQ(*collect_participants(ids({grace.id, ada.id, grace.id}), members),
            (std::vector<User>{grace, ada, grace}));
  // One unknown id fails the whole call wherever it stands in the list; no partial result comes
  // back.
  for (const auto& chosen : {ids({stranger}), ids({ada.id, stranger}), ids({stranger, ada.id})}) {
    const auto got = collect_participants(chosen, members);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "A participant is outside this conversation.");
  }
}

// The set grows from a list and from a map in one call, the map giving its keys. a is already in
// the set and b comes from both sources, so three ids remain.
TEST(PrivateChatRecords, ExtendUuidSet) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
  std::set<Uuid> set{a};
  const std::vector<Uuid> list{a, b};
  const std::map<Uuid, int> map{{c, 1}, {b, 2}};
  extend_uuid_set(set, list, map);
  EXPECT_EQ(set, (std::set<Uuid>{a, b, c}));
}

}  // namespace
}  // namespace pelnix::records
