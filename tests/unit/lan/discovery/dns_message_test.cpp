/*
 * Checks the reader and writer of DNS packets, from single bytes up to whole messages. Small
 * helpers put packets together by hand, with lengths and compression pointers written out, so that
 * the reader is tested against known bytes and not against the writer. Broken packets must be
 * refused, a written message must read back the same, and names must keep to the size limits of
 * the wire format. The last test runs the fuzz target over its stored inputs.
 */
#include "core/lan/discovery/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Declared outside the namespaces and with C linkage, as the fuzz target defines it; that
// definition must be linked into this test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pelnix::lan::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// For names known to be valid only: the result is dereferenced without a check.
Name name(std::string_view text) {
  return *Name::from_text(text);
}

// A header with the given counts, then `body`.
Bytes packet(std::uint16_t qd, std::uint16_t an, const Bytes& body, std::uint16_t flags = 0x8400) {
  // The 12 bytes are the id, the flags and four counts of two bytes each. Only the low byte of a
  // count is written, so qd and an must stay below 256. The body starts at offset 12, the base for
  // the pointers in the tests.
  Bytes out = {0,
               0,
               static_cast<std::uint8_t>(flags >> 8),
               static_cast<std::uint8_t>(flags),
               0,
               static_cast<std::uint8_t>(qd),
               0,
               static_cast<std::uint8_t>(an),
               0,
               0,
               0,
               0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes label(std::string_view s) {
  // Sized first: g++ 12 at -O2 misreads an insert into a vector built from a one-byte list.
  Bytes out(s.size() + 1);
  // One length byte, then the text. The zero that ends a name is not added, so a caller can follow
  // the label with more labels or a pointer. Lengths are not checked here, which lets tests build
  // labels that are out of range.
  out[0] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

// "a.local." written out in full (at offset 12 when it is the first name).
const Bytes kALocal = cat({label("a"), label("local"), {0}});
// type, class IN, TTL 120, and the data length.
Bytes rr_head(std::uint16_t type, std::uint16_t length, std::uint16_t klass = 1) {
  // The ten bytes between a record's name and its data. The length is taken as given and not
  // worked out, so a test can state a false one.
  return {static_cast<std::uint8_t>(type >> 8),
          static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(klass >> 8),
          static_cast<std::uint8_t>(klass),
          0,
          0,
          0,
          120,
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

TEST(DnsMessage, ReadsEachRecordKind) {
  // The bytes 0xC0, n are a pointer to offset n. The first name starts at 12 with "a" in two
  // bytes, so 12 means "a.local." and 14 means "local.". Each data length must match what follows:
  // the TXT strings take 4 + 1 + 4 = 9 bytes, the SRV data 6 bytes and a pointer of 2.
  const Bytes bytes = packet(0, 6,
                             cat({
                                 kALocal,
                                 rr_head(type::A, 4, 0x8001),
                                 {10, 0, 0, 7},
                                 {0xC0, 14},
                                 rr_head(type::AAAA, 16),
                                 Bytes(16, 0xFE),
                                 {0xC0, 14},
                                 rr_head(type::PTR, 4),
                                 label("b"),
                                 {0xC0, 12},  // "b.a.local."
                                 {0xC0, 12},
                                 rr_head(type::TXT, 9),
                                 label("k=v"),
                                 label(""),
                                 label("xyz"),
                                 {0xC0, 12},
                                 rr_head(type::SRV, 8),
                                 {0, 1, 0, 2, 0x1F, 0x40, 0xC0, 12},
                                 {0xC0, 12},
                                 rr_head(type::NSEC, 6 + 2),
                                 {0xC0, 12, 0, 4, 0x40, 0, 0, 0x08},  // A, TXT... see below
                             }));
  const auto m = parse_message(bytes);
  ASSERT_TRUE(m) << m.error().describe();
  ASSERT_EQ(m->answers.size(), 6u);
  EXPECT_TRUE(m->is_response());
  EXPECT_EQ(m->answers[0].name, name("A.LOCAL."));
  // Class 0x8001 is IN with the top bit set. The reader splits it into the flag and the plain
  // class, so code that compares classes need not mask it.
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(m->answers[0].klass, kClassIn);
  EXPECT_EQ(std::get<Ipv4>(m->answers[0].data), (Ipv4{10, 0, 0, 7}));
  EXPECT_EQ(m->answers[1].name, name("local."));
  EXPECT_EQ(std::get<Name>(m->answers[2].data).to_text(), "b.a.local.");
  // The empty string in the middle is kept, so strings hold their positions.
  EXPECT_EQ(std::get<TxtStrings>(m->answers[3].data), (TxtStrings{"k=v", "", "xyz"}));
  const auto& srv = std::get<SrvData>(m->answers[4].data);
  EXPECT_EQ(srv.priority, 1);
  EXPECT_EQ(srv.weight, 2);
  // The port is big-endian: 0x1F40 is 8000.
  EXPECT_EQ(srv.port, 8000);
  EXPECT_EQ(srv.target, name("a.local"));
  // Window 0 has a bitmap of four bytes, counted from the top bit of each. 0x40 in the first sets
  // bit 1, type A; 0x08 in the fourth sets 24 + 4 = 28, type AAAA.
  EXPECT_EQ(std::get<NsecData>(m->answers[5].data).types, (std::vector<std::uint16_t>{1, 28}));
}

TEST(DnsMessage, QuestionsCarryTheUnicastResponseBit) {
  // The second name is a pointer to the first. In a question the top bit of the class asks for a
  // unicast reply, where in a record it means cache flush; here only the first question sets it.
  const Bytes bytes = packet(2, 0, cat({kALocal, {0, 255, 0x80, 1}, {0xC0, 12, 0, 12, 0, 1}}), 0);
  const auto m = parse_message(bytes);
  ASSERT_TRUE(m) << m.error().describe();
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_FALSE(m->is_response());
  EXPECT_EQ(m->questions[0].type, type::ANY);
  EXPECT_TRUE(m->questions[0].unicast_response);
  EXPECT_EQ(m->questions[0].klass, kClassIn);
  EXPECT_FALSE(m->questions[1].unicast_response);
}

TEST(DnsMessage, RefusesBrokenPackets) {
  // A length byte has six bits for the length, so 63 is the most. 64 is 0x40, which falls among
  // the reserved label types.
  const Bytes long_label = cat({{64}, Bytes(64, 'x'), {0}});
  Bytes long_name;  // five labels of 63 bytes: 321 bytes in all
  for (int i = 0; i < 5; ++i) long_name = cat({long_name, label(std::string(63, 'n'))});
  long_name.push_back(0);
  // Most packets break one rule and are otherwise well formed. A name in record data must end
  // exactly where the data ends: the PTR cases leave two bytes over, or run one byte past a length
  // of 2. Likewise the counts in the header must use up the packet, so too few records and a spare
  // byte at the end are both refused.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"header cut off", {0, 0, 0x84}},
      {"pointer to itself", packet(1, 0, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", packet(1, 0, {0xC0, 14, 0, 1, 0, 1, 0})},
      {"two pointers in a loop",
       packet(1, 0, cat({label("a"), {0xC0, 16}, {0, 1, 0, 1}, {0xC0, 12}}))},
      {"pointer cut off", packet(1, 0, {0xC0})},
      {"reserved label type", packet(1, 0, {0x40, 0, 1, 0, 1})},
      {"label over 63 bytes", packet(1, 0, cat({long_label, {0, 1, 0, 1}}))},
      {"name over 255 bytes", packet(1, 0, cat({long_name, {0, 1, 0, 1}}))},
      {"name without its end", packet(1, 0, cat({label("a"), label("b")}))},
      {"more questions than the packet holds", packet(3, 0, cat({kALocal, {0, 1, 0, 1}}))},
      {"more records than the packet holds",
       packet(0, 200, cat({kALocal, rr_head(type::A, 4), {1, 2, 3, 4}}))},
      {"data length beyond the packet",
       packet(0, 1, cat({kALocal, rr_head(type::A, 40), {1, 2, 3, 4}}))},
      {"A record of 5 bytes", packet(0, 1, cat({kALocal, rr_head(type::A, 5), {1, 2, 3, 4, 5}}))},
      {"TXT string past its data",
       packet(0, 1, cat({kALocal, rr_head(type::TXT, 3), {5, 'a', 'b'}}))},
      {"PTR name shorter than its data",
       packet(0, 1, cat({kALocal, rr_head(type::PTR, 4), {0xC0, 12, 0, 0}}))},
      {"PTR name longer than its data",
       packet(0, 1, cat({kALocal, rr_head(type::PTR, 2), label("x"), {0}}))},
      {"SRV too short", packet(0, 1, cat({kALocal, rr_head(type::SRV, 6), {0, 0, 0, 0, 0, 1}}))},
      {"NSEC window of 0 bytes",
       packet(0, 1, cat({kALocal, rr_head(type::NSEC, 4), {0xC0, 12, 0, 0}}))},
      {"NSEC windows out of order",
       packet(0, 1, cat({kALocal, rr_head(type::NSEC, 8), {0xC0, 12, 1, 1, 0x80, 0, 1, 0x80}}))},
      {"bytes after the last record",
       packet(0, 1, cat({kALocal, rr_head(type::A, 4), {1, 2, 3, 4, 9}}))},
  };
  for (const auto& c : cases) {
    const auto m = parse_message(c.bytes);
    EXPECT_FALSE(m) << c.what;
  }
}

TEST(DnsMessage, WritesWhatItReadsWithCompression) {
  Message m;
  m.id = 0x1234;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.questions.push_back({name("_x._udp.local."), type::PTR, kClassIn, true});
  const auto instance = name("abc._x._udp.local.");
  const auto host = name("abc.local.");
  // The names share their endings on purpose: the instance ends in the service type, and the host
  // in "local.", which gives the writer something to point back to.
  m.answers.push_back({name("_x._udp.local."), type::PTR, kClassIn, false, 4500, instance});
  m.answers.push_back({instance, type::SRV, kClassIn, true, 120, SrvData{0, 0, 45000, host}});
  // One string of 8 + 64 characters, 73 bytes with its length byte. Compression works on names, so
  // this part stays at full size.
  m.answers.push_back(
      {instance, type::TXT, kClassIn, true, 4500, TxtStrings{"account=" + std::string(64, 'a')}});
  m.additionals.push_back({host, type::A, kClassIn, true, 120, Ipv4{10, 1, 2, 3}});
  m.additionals.push_back(
      {host, type::NSEC, kClassIn, true, 120, NsecData{host, {type::A, type::AAAA}}});
  const auto bytes = write_message(m, 9000);
  ASSERT_TRUE(bytes) << bytes.error().describe();
  // The service type appears once in full; compression keeps the whole message small.
  EXPECT_LT(bytes->size(), 250u);
  const auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_TRUE(back->questions[0].unicast_response);
  // Asserted, not just expected, because the loop below indexes into the answers.
  ASSERT_EQ(back->answers.size(), 3u);
  ASSERT_EQ(back->additionals.size(), 2u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(back->answers[i].same_record(m.answers[i])) << i;
    // The flush bit and the TTL are compared on their own, so the test does not rely on
    // same_record to cover them.
    EXPECT_EQ(back->answers[i].cache_flush, m.answers[i].cache_flush);
    EXPECT_EQ(back->answers[i].ttl, m.answers[i].ttl);
  }
  EXPECT_TRUE(back->additionals[1].same_record(m.additionals[1]));
}

TEST(DnsMessage, CharacterStringAndSizeLimits) {
  const auto txt = [](std::size_t n) {
    Message m;
    m.flags = Message::kResponse;
    m.answers.push_back(
        {name("t.local."), type::TXT, kClassIn, false, 10, TxtStrings{std::string(n, 'v')}});
    return m;
  };
  const auto fits = write_message(txt(255));
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::get<TxtStrings>(parse_message(*fits)->answers[0].data)[0].size(), 255u);
  // The length of a string is one byte, so 256 must be refused; cut to a byte it would be written
  // as 0.
  EXPECT_FALSE(write_message(txt(256)));
  EXPECT_FALSE(write_message(txt(255), 100)) << "the size limit of the message holds";

  EXPECT_TRUE(Name::from_text(std::string(63, 'l') + ".local."));
  EXPECT_FALSE(Name::from_text(std::string(64, 'l') + ".local."));
  EXPECT_FALSE(Name::from_text("a..local."));
  // On the wire each label costs its text and a length byte, and the root one byte more: 4 * 64 +
  // 1 = 257, over the limit of 255.
  std::string long_text;
  for (int i = 0; i < 4; ++i) long_text += std::string(63, 'n') + ".";
  EXPECT_FALSE(Name::from_text(long_text)) << "257 bytes on the wire";
  long_text.resize(long_text.size() - 3);
  long_text += ".";
  EXPECT_TRUE(Name::from_text(long_text)) << "254 bytes on the wire";
  // The root is a valid name without labels, unlike "a..local.", where a label in the middle is
  // empty.
  EXPECT_EQ(Name::from_text(".")->labels.size(), 0u);
}

TEST(DnsMessage, NamesCompareWithoutAsciiCase) {
  // The dot at the end is optional in the text: both spellings give the same name.
  EXPECT_EQ(name("ABC.Local."), name("abc.local"));
  EXPECT_FALSE(name("abc.local.") == name("abd.local."));
  EXPECT_TRUE(name("x._p._udp.local.").ends_with(name("_P._udp.LOCAL.")));
  // parent(1) drops one label from the front, which leads from an instance to its service type.
  EXPECT_EQ(name("x._p._udp.local.").parent(1).to_text(), "_p._udp.local.");
  // Only A to Z change. The bytes C3 84, an Ä in UTF-8, pass through untouched, so the result does
  // not depend on a locale.
  EXPECT_EQ(ascii_lower("AbC\xC3\x84"), "abc\xC3\x84");
}

// The fuzz target's checks over its committed corpus.
TEST(DnsMessage, FuzzCorpusReplays) {
  const char* source = std::getenv("PELNIX_SOURCE_DIR");
  // The variable must be set: without it this test fails, as there is no other place where it
  // looks for the corpus.
  ASSERT_NE(source, nullptr);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) /
                                                               "tests/fuzz/corpus/dns_message")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++files;
  }
  // Guards against a folder that is there but nearly empty, over which the loop would pass without
  // checking much.
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace pelnix::lan::dns
