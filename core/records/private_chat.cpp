/*
 * Defines the JSON form of everything private LAN chat exchanges: session messages, rooms,
 * approvals, QR codes and device credentials. A codec for socket addresses comes first, because
 * the QR code's descriptor needs it, and the descriptors then list the keys of each record. Thin
 * parse and write functions apply them to whole texts, or to a value that the page has already
 * handed over. The last functions build the invitation event and resolve participant ids to users.
 */
#include "core/records/private_chat.hpp"

#include <algorithm>

#include "core/json/record.hpp"

namespace pelnix::json {

// A LAN address of a QR code: "a.b.c.d:port" or "[ipv6%scope]:port" in a JSON string.
template <>
struct Codec<SocketAddress> {
  // Both readers share these texts, so a wrong type or a malformed address is reported in the same
  // words whether the input was raw text or a parsed value.
  static constexpr std::string_view kExpected = "socket address";
  static constexpr std::string_view kBadSyntax = "invalid socket address syntax";

  // Reads from raw text. The peek separates a value of the wrong type from a string that is not an
  // address, so that each gets its own error. The output is assigned only after the address has
  // parsed, so a failure leaves it untouched.
  static bool from_text(TextReader& r, SocketAddress& out) {
    if (r.peek() != '"') return r.fail_invalid_type(kExpected);
    std::string_view s;
    if (!r.read_string(s)) return false;
    const auto address = parse_socket_address(s);
    if (!address) return r.fail(kBadSyntax);
    out = *address;
    return true;
  }
  // The same rules for an already parsed value, the way an address takes when the page passes a
  // scanned code to private_code_from_json.
  static bool from_tree(const Value& v, SocketAddress& out, TreeCtx& ctx) {
    const std::string* s = v.as_string();
    if (s == nullptr) return ctx.fail(invalid_type_text(v, kExpected));
    const auto address = parse_socket_address(*s);
    if (!address) return ctx.fail(std::string(kBadSyntax));
    out = *address;
    return true;
  }
  // The written form has to be one that parse_socket_address accepts, since a code written here is
  // read back by the guest.
  static void write(Writer& w, const SocketAddress& in) { w.string(in.to_string()); }
};

}  // namespace pelnix::json

namespace pelnix::records {

const json::RecordDesc& json_descriptor(json::Tag<Room>) {
  // The order of these fields is part of what an approval signs. Moving, renaming or adding one
  // changes the bytes, and devices that build the text differently could no longer verify each
  // other's approvals.
  static const json::RecordDesc desc = json::record<Room>(
      "Room", json::field<&Room::id>("id"), json::field<&Room::conversation>("conversation"),
      json::field<&Room::host>("host"), json::field<&Room::host_device>("host_device"),
      json::field<&Room::invited>("invited"), json::field<&Room::open>("open"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Consent>) {
  static const json::RecordDesc desc = json::record<Consent>(
      "Consent", json::field<&Consent::certificate>("certificate"),
      json::field<&Consent::signed_at>("signed_at"), json::field<&Consent::signature>("signature"));
  return desc;
}

const json::TaggedEnumDesc& json_descriptor(json::Tag<Wire>) {
  // The variants stand in the same order as the alternatives of the Wire type; keep both lists in
  // step when adding a message. The first string of each is the tag sent to the peer: a WireClosed
  // with declined set becomes an object whose "type" is "closed" and whose "declined" is true.
  // WireLeave has no members, so its tag is the whole message.
  static const json::TaggedEnumDesc desc = json::tagged_enum<Wire>(
      "Wire", "type",
      json::variant<WireOffer>("offer", "Offer", json::field<&WireOffer::room>("room"),
                               json::field<&WireOffer::decided>("decided")),
      json::variant<WireScan>("scan", "Scan", json::field<&WireScan::room>("room"),
                              json::field<&WireScan::secret>("secret")),
      json::variant<WireDecision>("decision", "Decision",
                                  json::field<&WireDecision::approval>("approval")),
      json::variant<WireJoined>("joined", "Joined", json::field<&WireJoined::approval>("approval"),
                                json::field<&WireJoined::participants>("participants")),
      json::variant<WireParticipants>("participants", "Participants",
                                      json::field<&WireParticipants::participants>("participants")),
      json::variant<WireSay>("say", "Say", json::field<&WireSay::text>("text")),
      json::variant<WireMessage>("message", "Message", json::field<&WireMessage::sender>("sender"),
                                 json::field<&WireMessage::text>("text")),
      json::variant<WireLeave>("leave", "Leave"),
      json::variant<WireClosed>("closed", "Closed",
                                json::field<&WireClosed::declined>("declined")));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PrivateCode>) {
  static const json::RecordDesc desc = json::record<PrivateCode>(
      "PrivateCode", json::field<&PrivateCode::room>("room"),
      json::field<&PrivateCode::host>("host"), json::field<&PrivateCode::addresses>("addresses"),
      json::field<&PrivateCode::secret>("secret"),
      json::field<&PrivateCode::expires_at>("expires_at"));
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<PrivatePhase>) {
  // The names are matched to the enumerators by position: Discovering is 0 and takes
  // "discovering", Connected is 4 and takes "connected". A new phase needs its name at the same
  // index, or the later phases are shown under wrong names.
  static const json::UnitEnumDesc desc{"PrivatePhase",
                                       {"discovering", "waiting", "invited", "authenticating",
                                        "connected", "missed", "failed", "ended"}};
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<CredentialRequest>) {
  static const json::RecordDesc desc = json::record<CredentialRequest>(
      "CredentialRequest", json::field<&CredentialRequest::public_key>("public_key"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<LanCredential>) {
  static const json::RecordDesc desc = json::record<LanCredential>(
      "LanCredential", json::field<&LanCredential::certificate>("certificate"),
      json::field<&LanCredential::authority>("authority"),
      json::field<&LanCredential::expires_at>("expires_at"));
  return desc;
}

Result<Wire> parse_wire(std::span<const std::uint8_t> body) {
  return json::parse<Wire>(body);
}
Result<Wire> parse_wire(std::string_view body) {
  return json::parse<Wire>(body);
}

Result<PrivateCode> private_code_from_json(const json::Value& value) {
  // Works on a parsed value instead of text, so the addresses in it go through the codec's
  // from_tree.
  return json::from_page_value<PrivateCode>(value);
}

Result<LanCredential> lan_credential_from_json(std::span<const std::uint8_t> body) {
  return json::parse<LanCredential>(body);
}
Result<LanCredential> lan_credential_from_json(std::string_view body) {
  return json::parse<LanCredential>(body);
}

std::string wire_to_json(const Wire& message) {
  return json::to_json(message);
}
std::string room_to_json(const Room& room) {
  return json::to_json(room);
}
std::string consent_to_json(const Consent& consent) {
  return json::to_json(consent);
}
std::string private_code_to_json(const PrivateCode& code) {
  return json::to_json(code);
}
std::string private_phase_to_json(PrivatePhase phase) {
  return json::to_json(phase);
}
std::string credential_request_to_json(const CredentialRequest& request) {
  return json::to_json(request);
}

json::Value uuid_to_value(const Uuid& id) {
  return json::Value(id.to_string());
}

json::Value optional_uuid_to_value(const std::optional<Uuid>& id) {
  // An absent id becomes an explicit null, not a missing value.
  return id ? uuid_to_value(*id) : json::Value(nullptr);
}

namespace {

// The page reads the room's id first.
struct InvitationAccepted {
  Uuid id;
  std::optional<Uuid> conversation;
};

// Lives in the unnamed namespace beside its record; argument-dependent lookup through the Tag
// still finds it when to_json is instantiated.
const json::RecordDesc& json_descriptor(json::Tag<InvitationAccepted>) {
  static const json::RecordDesc desc = json::record<InvitationAccepted>(
      "InvitationAccepted", json::field<&InvitationAccepted::id>("id"),
      json::field<&InvitationAccepted::conversation>("conversation"));
  return desc;
}

}  // namespace

std::string private_invitation_accepted_payload(const Uuid& id,
                                                const std::optional<Uuid>& conversation) {
  // Aggregate initialization goes by position, so the arguments follow the member order: id, then
  // conversation.
  return json::to_json(InvitationAccepted{id, conversation});
}

// Looks up each id with a linear search, so the cost is the number of ids times the number of
// members. With members A, B, C, the ids B, A, B give the users B, A, B. An empty id list gives an
// empty result, whatever the members are.
Result<std::vector<User>> collect_participants(std::span<const Uuid> ids,
                                               std::span<const User> members) {
  std::vector<User> out;
  out.reserve(ids.size());
  for (const Uuid& id : ids) {
    const auto member =
        std::find_if(members.begin(), members.end(), [&](const User& u) { return u.id == id; });
    // Returning here drops the users gathered so far; the caller gets the full roster or an error,
    // never a part of it.
    if (member == members.end()) return fail("A participant is outside this conversation.");
    // The user is copied, so the result does not depend on the lifetime of the members span.
    out.push_back(*member);
  }
  return out;
}

}  // namespace pelnix::records
