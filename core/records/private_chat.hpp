#pragma once

// The records of private LAN chat: the messages that two devices exchange in the frames of a
// private session, the room that an offer carries and an approval signs, the QR code of a room,
// the device credential from the chat service, and the page's invitation event.
//
// Both ends of a session read what the other writes, so the keys, tags and order of `Wire` are
// the protocol between devices. An approval signs bytes that contain `room_to_json` of the room,
// and the verifying device rebuilds them from its own copy, so that text is fixed byte for byte:
// compact, keys in declaration order, `conversation` null when absent, `host_device` as 32
// decimal numbers, UUIDs in lower case.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::records {

// A private room as the host offers it.
struct Room {
  Uuid id;
  std::optional<Uuid> conversation;
  Uuid host;                                   // the hosting account
  std::array<std::uint8_t, 32> host_device{};  // digest that names the host's device key
  std::vector<Uuid> invited;
  bool open = false;  // can also be joined by QR code

  friend bool operator==(const Room&, const Room&) = default;
};

// One device's signed approval of a room.
struct Consent {
  std::vector<std::uint8_t> certificate;  // the signing device's certificate
  std::uint64_t signed_at = 0;            // seconds since the Unix epoch
  std::vector<std::uint8_t> signature;

  friend bool operator==(const Consent&, const Consent&) = default;
};

// The messages of a private session, tagged by "type".
struct WireOffer {  // host: invitation to a room
  Room room;
  bool decided = false;
  friend bool operator==(const WireOffer&, const WireOffer&) = default;
};
struct WireScan {  // guest: request to join by QR code
  Uuid room;
  Uuid secret;
  friend bool operator==(const WireScan&, const WireScan&) = default;
};
struct WireDecision {  // guest: its approval to join, or none to decline
  std::optional<Consent> approval;
  friend bool operator==(const WireDecision&, const WireDecision&) = default;
};
struct WireJoined {  // host: admission, with the roster
  Consent approval;
  std::vector<User> participants;
  friend bool operator==(const WireJoined&, const WireJoined&) = default;
};
struct WireParticipants {  // host: the roster after a change
  std::vector<User> participants;
  friend bool operator==(const WireParticipants&, const WireParticipants&) = default;
};
struct WireSay {  // guest: a text for the room
  std::string text;
  friend bool operator==(const WireSay&, const WireSay&) = default;
};
struct WireMessage {  // host: a text of the room
  User sender;
  std::string text;
  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};
struct WireLeave {  // guest: leaves the room
  friend bool operator==(const WireLeave&, const WireLeave&) = default;
};
struct WireClosed {       // host: this device is out of the room
  bool declined = false;  // true: removed by the host; false: the room ended
  friend bool operator==(const WireClosed&, const WireClosed&) = default;
};
using Wire = std::variant<WireOffer, WireScan, WireDecision, WireJoined, WireParticipants, WireSay,
                          WireMessage, WireLeave, WireClosed>;

// The content of a room's QR code.
struct PrivateCode {
  Uuid room;
  Uuid host;
  std::vector<SocketAddress> addresses;  // where a guest may dial the host
  Uuid secret;
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const PrivateCode&, const PrivateCode&) = default;
};

// A room's phase on this device, as the private views show it.
enum class PrivatePhase : std::uint8_t {
  Discovering,
  Waiting,
  Invited,
  Authenticating,
  Connected,
  Missed,
  Failed,
  Ended,
};

// The body of POST "/v1/lan/credential".
struct CredentialRequest {
  std::vector<std::uint8_t> public_key;
  friend bool operator==(const CredentialRequest&, const CredentialRequest&) = default;
};

// The service's answer to it.
struct LanCredential {
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> authority;  // what LAN peers are checked against
  std::int64_t expires_at = 0;          // seconds since the Unix epoch

  friend bool operator==(const LanCredential&, const LanCredential&) = default;
};

const json::RecordDesc& json_descriptor(json::Tag<Room>);
const json::RecordDesc& json_descriptor(json::Tag<Consent>);
const json::TaggedEnumDesc& json_descriptor(json::Tag<Wire>);
const json::RecordDesc& json_descriptor(json::Tag<PrivateCode>);
const json::UnitEnumDesc& json_descriptor(json::Tag<PrivatePhase>);
const json::RecordDesc& json_descriptor(json::Tag<CredentialRequest>);
const json::RecordDesc& json_descriptor(json::Tag<LanCredential>);

// One frame body from a peer, as the whole text.
Result<Wire> parse_wire(std::span<const std::uint8_t> body);
Result<Wire> parse_wire(std::string_view body);
// The page's `code` argument of `private_scan`.
Result<PrivateCode> private_code_from_json(const json::Value& value);
// The service's answer to POST "/v1/lan/credential", as the whole text.
Result<LanCredential> lan_credential_from_json(std::span<const std::uint8_t> body);
Result<LanCredential> lan_credential_from_json(std::string_view body);

std::string wire_to_json(const Wire& message);
std::string room_to_json(const Room& room);
std::string consent_to_json(const Consent& consent);
// The result of `private_qr`.
std::string private_code_to_json(const PrivateCode& code);
// The phase as a JSON string.
std::string private_phase_to_json(PrivatePhase phase);
std::string credential_request_to_json(const CredentialRequest& request);

json::Value uuid_to_value(const Uuid& id);
json::Value optional_uuid_to_value(const std::optional<Uuid>& id);
// The payload of the page event "private-invitation-accepted": {"id":..,"conversation":..}, the
// conversation null when the room has none.
std::string private_invitation_accepted_payload(const Uuid& id,
                                                const std::optional<Uuid>& conversation);

// The members whose ids are `ids`, one per id in that order (an id given twice gives its member
// twice). Fails with "A participant is outside this conversation." at the first id that no
// member has.
Result<std::vector<User>> collect_participants(std::span<const Uuid> ids,
                                               std::span<const User> members);

// Adds to `set` every UUID of each source: a list of ids, or a map keyed by id.
template <class... Sources>
void extend_uuid_set(std::set<Uuid>& set, const Sources&... sources) {
  const auto add = [&set]<class Source>(const Source& source) {
    for (const auto& item : source) {
      if constexpr (requires { item.first; }) {
        set.insert(item.first);
      } else {
        set.insert(item);
      }
    }
  };
  (add(sources), ...);
}

}  // namespace pelnix::records
