/*
 * Converts DNS messages between packet bytes and structures. parse_message drives a bounds-checked
 * reader through the header, the questions and three record sections, and the first error abandons
 * the whole message. write_message goes the same way in reverse, remembering where each name
 * suffix was written so that later names can point to it. Both directions depend on offsets
 * counted from the start of the message, so the reader must be given the whole packet and the
 * writer must start with the header. Name comparison and compression share one rule for letter
 * case.
 */
#include "core/lan/discovery/dns_message.hpp"

#include <algorithm>
#include <map>

namespace pelnix::lan::dns {

namespace {

// Does not use the C library's tolower, whose result depends on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool label_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Holds pos_ <= p_.size(), so remaining() cannot wrap. An integer or byte read that fails moves
// nothing and leaves its output as it was. The spans it hands out point into the packet and must
// not outlive it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return p_.size() - pos_; }

  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = std::uint32_t{p_[pos_]} << 24 | std::uint32_t{p_[pos_ + 1]} << 16 |
          std::uint32_t{p_[pos_ + 2]} << 8 | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return false;
    out = p_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // A name at the current position; `end` bounds where its uncompressed part may reach (the
  // end of the record data it sits in). Every pointer must point before the label it replaces,
  // which ends any chain and rules out loops.
  Result<Name> name(std::size_t end) {
    Name out;
    // Starts at 1 for the closing zero byte. The count runs on across pointers, so a short packet
    // cannot expand into a name longer than 255 bytes.
    std::size_t wire = 1;
    std::size_t at = pos_;
    std::size_t limit = end;
    bool jumped = false;
    for (;;) {
      // This guards the read of p_[at] only if `end` is not past the packet; callers check the
      // record length before they pass it.
      if (at >= limit) return fail("DNS name runs past its data");
      const std::uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= limit) return fail("DNS name pointer is cut off");
        // The low 14 bits are an offset from the start of the message. Bytes C0 0C at offset 40
        // give target 12: reading goes on at 12 with limit 40, and the reader's position becomes
        // 42.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
        if (target >= at) return fail("DNS name pointer does not point backwards");
        // Only the first pointer sets where the reader resumes, right after its two bytes;
        // whatever is followed later lies earlier in the packet.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = at;  // the target must lie before this pointer
        at = target;
        continue;
      }
      // Top bits 11 mark a pointer and 00 a plain label, so past this test len is at most 63.
      if ((len & 0xC0) != 0) return fail("DNS name uses a reserved label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > limit) return fail("DNS label runs past its data");
      wire += 1 + len;
      if (wire > kMaxNameWire) return fail("DNS name is longer than 255 bytes");
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

Result<RecordData> read_data(Reader& r, std::uint16_t rtype, std::size_t length) {
  const std::size_t start = r.position();
  const std::size_t end = start + length;
  // Names end themselves, so a record could declare more data than its name uses; such leftover
  // bytes are refused here.
  const auto check_end = [&]() -> Result<void> {
    if (r.position() != end) return fail("DNS record data does not fill its length");
    return {};
  };
  switch (rtype) {
    case type::A: {
      std::span<const std::uint8_t> b;
      if (length != 4 || !r.bytes(4, b)) return fail("A record data is not 4 bytes");
      Ipv4 ip{};
      std::copy(b.begin(), b.end(), ip.begin());
      return ip;
    }
    case type::AAAA: {
      std::span<const std::uint8_t> b;
      if (length != 16 || !r.bytes(16, b)) return fail("AAAA record data is not 16 bytes");
      Ipv6 ip{};
      std::copy(b.begin(), b.end(), ip.begin());
      return ip;
    }
    case type::PTR:
    case type::CNAME: {
      auto n = PELNIX_TRY(r.name(end));
      PELNIX_TRY(check_end());
      return n;
    }
    case type::TXT: {
      TxtStrings strings;
      // Data of length zero gives an empty list. Written again, that becomes one zero byte, which
      // reads back as a list with one empty string.
      while (r.position() < end) {
        std::uint8_t n = 0;
        std::span<const std::uint8_t> b;
        if (!r.u8(n) || r.position() + n > end || !r.bytes(n, b))
          return fail("TXT string runs past its data");
        strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return strings;
    }
    case type::SRV: {
      SrvData srv;
      // Seven bytes are the three 16-bit fields and the shortest target, the root's single zero
      // byte.
      if (length < 7 || !r.u16(srv.priority) || !r.u16(srv.weight) || !r.u16(srv.port))
        return fail("SRV record data is too short");
      srv.target = PELNIX_TRY(r.name(end));
      PELNIX_TRY(check_end());
      return srv;
    }
    case type::NSEC: {
      NsecData nsec;
      nsec.next = PELNIX_TRY(r.name(end));
      int last_window = -1;
      while (r.position() < end) {
        std::uint8_t window = 0, n = 0;
        std::span<const std::uint8_t> bitmap;
        if (!r.u8(window) || !r.u8(n) || n == 0 || n > 32 || r.position() + n > end ||
            !r.bytes(n, bitmap))
          return fail("NSEC type bitmap is malformed");
        // Windows must strictly rise, so no window comes twice and the types come out ascending
        // without a sort.
        if (window <= last_window) return fail("NSEC windows are out of order");
        last_window = window;
        // Bits count from the most significant one. In window 0, byte 4 with value 0x40 has bit 1
        // set, which is type 4 * 8 + 1 = 33, SRV.
        for (std::size_t i = 0; i < bitmap.size(); ++i)
          for (int bit = 0; bit < 8; ++bit)
            if (bitmap[i] & (0x80 >> bit)) {
              if (nsec.types.size() >= kMaxNsecTypes) return fail("NSEC lists too many types");
              nsec.types.push_back(static_cast<std::uint16_t>(
                  window << 8 | (i * 8 + static_cast<std::size_t>(bit))));
            }
      }
      return nsec;
    }
    // The bytes are copied, so the record does not depend on the packet. Names inside them are not
    // expanded; a compression pointer there keeps its offset into the message it came from.
    default: {
      std::span<const std::uint8_t> b;
      if (!r.bytes(length, b)) return fail("DNS record data runs past the message");
      return OpaqueData{{b.begin(), b.end()}};
    }
  }
}

Result<Record> read_record(Reader& r) {
  Record rec;
  rec.name = PELNIX_TRY(r.name(r.position() + r.remaining()));
  std::uint16_t klass = 0, length = 0;
  if (!r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(length))
    return fail("DNS record is cut off");
  // The top bit is split from the class, so that 0x8001 compares as class 1 with cache_flush set.
  rec.cache_flush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7FFF;
  // Must come before read_data, which takes position plus length as the end of the data without
  // checking it against the packet.
  if (length > r.remaining()) return fail("DNS record data runs past the message");
  rec.data = PELNIX_TRY(read_data(r, rec.type, length));
  return rec;
}

class Writer {
 public:
  explicit Writer(std::size_t limit) : limit_(limit) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::size_t size() const { return out_.size(); }
  // Overwrites two bytes already written; `at` must come from an earlier size().
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes labels until the rest of the name is already in the message, then a pointer to it. With
  // "a.local" at offset 12, "local" starts at 14, so a later "b.local" becomes the label "b" and
  // the pointer 0xC00E. On failure, part of the name may already be written, so the message must
  // be given up.
  Result<void> name(const Name& n, bool compress) {
    if (n.wire_length() > kMaxNameWire) return fail("DNS name is longer than 255 bytes");
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      const auto& label = n.labels[i];
      if (label.empty() || label.size() > kMaxLabel)
        return fail("DNS label is empty or longer than 63 bytes");
      std::string key = suffix_key(n, i);
      if (compress) {
        auto it = offsets_.find(key);
        if (it != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return {};
        }
      }
      // A pointer has 14 bits for its offset, so suffixes further in are not recorded. This also
      // runs for uncompressed names, which later names may then point into; emplace keeps the
      // first offset of a suffix.
      if (out_.size() < 0x3FFF) offsets_.emplace(std::move(key), out_.size());
      u8(static_cast<std::uint8_t>(label.size()));
      raw(label);
    }
    u8(0);
    return {};
  }

  Result<std::vector<std::uint8_t>> finish() {
    if (out_.size() > limit_) return fail("DNS message is too large");
    // Moves the buffer out, so the writer is finished after this call.
    return std::move(out_);
  }

 private:
  // Labels from `from` on, lower-cased and length-prefixed so that distinct names never share
  // a key.
  static std::string suffix_key(const Name& n, std::size_t from) {
    // The labels "ab" and "c" give the bytes 2, a, b, 1, c, while a single label "ab.c" would give
    // 4 and its four bytes.
    std::string key;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      key.push_back(static_cast<char>(n.labels[i].size()));
      key += ascii_lower(n.labels[i]);
    }
    return key;
  }
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> offsets_;
  std::size_t limit_;
};

// The alternative held in `data` picks the encoding, not the record's type field, so whoever
// builds a record must keep the two in step.
Result<void> write_data(Writer& w, const RecordData& data) {
  struct Visit {
    Writer& w;
    Result<void> operator()(const Ipv4& ip) {
      w.raw({reinterpret_cast<const char*>(ip.data()), ip.size()});
      return {};
    }
    Result<void> operator()(const Ipv6& ip) {
      w.raw({reinterpret_cast<const char*>(ip.data()), ip.size()});
      return {};
    }
    Result<void> operator()(const Name& n) { return w.name(n, true); }
    Result<void> operator()(const TxtStrings& strings) {
      // An empty TXT record still carries one empty string on the wire.
      if (strings.empty()) w.u8(0);
      for (const auto& s : strings) {
        if (s.size() > 255) return fail("TXT string is longer than 255 bytes");
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.raw(s);
      }
      return {};
    }
    Result<void> operator()(const SrvData& srv) {
      w.u16(srv.priority);
      w.u16(srv.weight);
      w.u16(srv.port);
      return w.name(srv.target, true);
    }
    Result<void> operator()(const NsecData& nsec) {
      PELNIX_TRY(w.name(nsec.next, false));
      std::vector<std::uint16_t> types = nsec.types;
      // The grouping below needs types of one window side by side, and windows must go out
      // ascending for read_data to accept them.
      std::sort(types.begin(), types.end());
      std::size_t i = 0;
      while (i < types.size()) {
        const int window = types[i] >> 8;
        std::array<std::uint8_t, 32> bitmap{};
        std::size_t used = 0;
        for (; i < types.size() && (types[i] >> 8) == window; ++i) {
          // Type 33 has low = 33: byte 4 gets 0x80 >> 1 = 0x40 and `used` becomes 5, so the zero
          // bytes after it are not sent. A type listed twice sets the same bit again.
          const std::size_t low = types[i] & 0xFF;
          bitmap[low / 8] = static_cast<std::uint8_t>(bitmap[low / 8] | (0x80 >> (low % 8)));
          used = std::max(used, low / 8 + 1);
        }
        w.u8(static_cast<std::uint8_t>(window));
        w.u8(static_cast<std::uint8_t>(used));
        w.raw({reinterpret_cast<const char*>(bitmap.data()), used});
      }
      return {};
    }
    Result<void> operator()(const OpaqueData& d) {
      if (d.bytes.size() > 0xFFFF) return fail("DNS record data is too long");
      w.raw({reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()});
      return {};
    }
  };
  return std::visit(Visit{w}, data);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string Name::to_text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& label : labels) {
    out += label;
    out += '.';
  }
  return out;
}

Result<Name> Name::from_text(std::string_view text) {
  Name out;
  if (text == ".") return out;
  // Takes off one final dot only: "a.b." gives two labels, while "a.." leaves an empty last label
  // and fails. The root is accepted solely as ".", handled above.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty()) return fail("DNS name is empty");
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel)
      return fail("DNS label is empty or longer than 63 bytes");
    out.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.wire_length() > kMaxNameWire) return fail("DNS name is longer than 255 bytes");
  return out;
}

// One length byte for each label plus the closing zero: "a.local." takes 1 + 2 + 6 = 9 bytes.
std::size_t Name::wire_length() const {
  std::size_t n = 1;
  for (const auto& label : labels) n += 1 + label.size();
  return n;
}

Name Name::parent(std::size_t n) const {
  Name out;
  // With `n` at or past the number of labels the result is the root, so walking up a name ends
  // there.
  if (n < labels.size())
    out.labels.assign(labels.begin() + static_cast<std::ptrdiff_t>(n), labels.end());
  return out;
}

bool Name::ends_with(const Name& suffix) const {
  if (suffix.labels.size() > labels.size()) return false;
  // Whole labels are compared from the right, so "xlocal" does not end with "local". The root is a
  // suffix of every name.
  const std::size_t skip = labels.size() - suffix.labels.size();
  for (std::size_t i = 0; i < suffix.labels.size(); ++i)
    if (!label_equal(labels[skip + i], suffix.labels[i])) return false;
  return true;
}

bool operator==(const Name& a, const Name& b) {
  return a.labels.size() == b.labels.size() && a.ends_with(b);
}

bool Record::same_record(const Record& other) const {
  // Names, also those inside the data, compare without regard to ASCII case; TXT strings and raw
  // bytes must match exactly.
  return type == other.type && klass == other.klass && name == other.name && data == other.data;
}

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxMessage) return fail("DNS message is too large");
  Reader r(packet);
  Message m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(counts[0]) || !r.u16(counts[1]) ||
      !r.u16(counts[2]) || !r.u16(counts[3]))
    return fail("DNS header is cut off");
  // A question takes at least 5 bytes and a record at least 11, so larger counts cannot be
  // honest; refusing them first keeps a tiny packet from reserving memory for 65535 entries.
  const std::size_t total = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
  if (total > kMaxRecords) return fail("DNS message has too many entries");
  // Two questions and one record, for example, need at least 2 * 5 + 11 = 21 bytes after the
  // 12-byte header.
  if (std::size_t{counts[0]} * 5 + (total - counts[0]) * 11 > r.remaining())
    return fail("DNS counts run past the message");
  m.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    q.name = PELNIX_TRY(r.name(packet.size()));
    std::uint16_t klass = 0;
    if (!r.u16(q.type) || !r.u16(klass)) return fail("DNS question is cut off");
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  // Sections follow each other on the wire without separators, so they must be read in this order,
  // each to its exact count.
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i)
      sections[s]->push_back(PELNIX_TRY(read_record(r)));
  }
  if (r.remaining() != 0) return fail("DNS message has bytes after its last record");
  return m;
}

Result<std::vector<std::uint8_t>> write_message(const Message& m, std::size_t limit) {
  const std::size_t total =
      m.questions.size() + m.answers.size() + m.authorities.size() + m.additionals.size();
  // Also keeps the four counts within 16 bits, so the casts below lose nothing.
  if (total > kMaxRecords) return fail("DNS message has too many entries");
  Writer w(limit);
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    PELNIX_TRY(w.name(q.name, true));
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      PELNIX_TRY(w.name(rec.name, true));
      w.u16(rec.type);
      w.u16(static_cast<std::uint16_t>((rec.klass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
      w.u32(rec.ttl);
      // The length is known only once the data is written, because compression can shorten names.
      // A zero holds its place: with the field at 30 and the data ending at 36, the length is 36 -
      // 30 - 2 = 4.
      const std::size_t length_at = w.size();
      w.u16(0);
      PELNIX_TRY(write_data(w, rec.data));
      const std::size_t length = w.size() - length_at - 2;
      if (length > 0xFFFF) return fail("DNS record data is too long");
      w.patch16(length_at, static_cast<std::uint16_t>(length));
    }
    // Checked after each section, so an oversized message stops before the next section is
    // encoded.
    if (w.size() > limit) return fail("DNS message is too large");
  }
  return w.finish();
}

}  // namespace pelnix::lan::dns
