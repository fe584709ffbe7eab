#pragma once

// DNS messages as multicast DNS and unicast DNS-SD exchange them: names with compression, the
// record types discovery uses, and the cache-flush and unicast-response bits of multicast DNS.
// Everything read comes from the network: every count, length and pointer is checked, and a
// message that breaks a rule is refused whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::lan::dns {

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
}  // namespace type
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;   // length of a name in uncompressed wire form
inline constexpr std::size_t kMaxMessage = 65535;  // what a TCP answer of a name server can carry
inline constexpr std::size_t kMaxRecords = 2048;   // questions and records of one message together
inline constexpr std::size_t kMaxNsecTypes = 512;

// A domain name as its labels, without the root. Labels are bytes; comparisons ignore the case
// of ASCII letters only, as DNS does.
struct Name {
  std::vector<std::string> labels;

  // "a.b.c." from labels in their bytes; the root is ".".
  std::string to_text() const;
  // Splits on "." (one final "." allowed); fails on an empty label, a label over 63 bytes or a
  // name over 255 bytes.
  static Result<Name> from_text(std::string_view text);
  std::size_t wire_length() const;
  // The name with its first `n` labels removed.
  Name parent(std::size_t n = 1) const;
  bool ends_with(const Name& suffix) const;

  friend bool operator==(const Name& a, const Name& b);
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the top bit of the class in multicast DNS ("QU")
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

struct NsecData {
  Name next;
  std::vector<std::uint16_t> types;  // ascending
  friend bool operator==(const NsecData&, const NsecData&) = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
// The character-strings of a TXT record, in order; each at most 255 bytes.
using TxtStrings = std::vector<std::string>;
// The raw data of a record of any other type.
struct OpaqueData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const OpaqueData&, const OpaqueData&) = default;
};

// A, AAAA, PTR and CNAME (a Name), TXT, SRV, NSEC, or anything else.
using RecordData = std::variant<Ipv4, Ipv6, Name, TxtStrings, SrvData, NsecData, OpaqueData>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the top bit of the class in multicast DNS
  std::uint32_t ttl = 0;
  RecordData data;

  // Same name (case-insensitive), type, class and data; TTL and the cache-flush bit aside.
  bool same_record(const Record& other) const;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static constexpr std::uint16_t kResponse = 0x8000;
  static constexpr std::uint16_t kAuthoritative = 0x0400;
  static constexpr std::uint16_t kTruncated = 0x0200;
  bool is_response() const { return (flags & kResponse) != 0; }
  std::uint16_t opcode() const { return (flags >> 11) & 0xF; }
  std::uint16_t rcode() const { return flags & 0xF; }
};

// Reads a whole message. Pointers must point backwards, so a loop cannot be written; names
// over 255 bytes, labels over 63, reserved label kinds, data that does not fill its length
// exactly, counts beyond the packet or over kMaxRecords, and bytes after the last record
// refuse the message.
Result<Message> parse_message(std::span<const std::uint8_t> packet);

// Writes a message with names compressed where the type allows it; fails when a name, a
// character-string or the whole message (over `limit` bytes) does not fit.
Result<std::vector<std::uint8_t>> write_message(const Message& message,
                                                std::size_t limit = kMaxMessage);

// The ASCII lower-case form of bytes: A-Z to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace pelnix::lan::dns
