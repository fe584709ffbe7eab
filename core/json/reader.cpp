/*
 * Reads JSON directly from a byte buffer, one step at a time. A caller peeks at the next byte to
 * learn the kind of value, then calls the matching read method; containers are opened with
 * begin_array or begin_object and walked with next_element or next_member until Step::End.
 * read_value recurses over these steps to build a Value, while skip_value checks and passes over a
 * value without building anything. A decoded string is a view of the input or, if it had escapes,
 * of scratch_, so it must be used before the next string is read.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/json/texts.hpp"
#include "core/json/value.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::json {

namespace {

// What a string byte asks of the scanner: 0 plain, 1 closing quote, 2 escape, 3 control
// character, 4 start of a multi-byte UTF-8 sequence.
constexpr auto kStringClass = [] {
  // Entries not set below stay 0, so the printable ASCII bytes and 0x7F count as plain.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes room for `extra` more bytes in the scratch buffer. Decoded strings (a token, a password)
// pass through it, so a buffer it outgrows is wiped before it is given back, not left to the
// allocator with a copy of what it held.
void make_room(std::string& scratch, std::size_t extra) {
  const std::size_t needed = scratch.size() + extra;
  if (needed <= scratch.capacity()) return;
  std::string bigger;
  // At least doubling keeps repeated growth cheap: with capacity 100, size 90 and 20 more bytes,
  // 110 are needed and 200 reserved.
  bigger.reserve(std::max(needed, 2 * scratch.capacity()));
  bigger.append(scratch);
  // The order matters: copy, wipe, then swap. The local ends up with the old, already wiped buffer
  // and frees it on return.
  secure_clear(scratch);
  scratch.swap(bigger);
}

void append_utf8(std::string& out, unsigned cp) {
  // Four bytes is the longest encoding, so none of the appends below can reallocate behind
  // make_room's back.
  make_room(out, 4);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The open containers of a skipped value, one bit each (1 for an object). The first 512 levels
// need no allocation.
class BitStack {
 public:
  bool empty() const { return size_ == 0; }
  void push(bool object) {
    const std::size_t word = size_ / 64;
    // Level 512 is the first to land in word 8, which is more_[0]. Levels are added one at a time,
    // so one new word is enough, and a word left over from an earlier, deeper stretch is reused.
    if (word >= kInline && word - kInline >= more_.size()) more_.push_back(0);
    std::uint64_t& w = word < kInline ? inline_[word] : more_[word - kInline];
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    // The bit is written for arrays too, because pop leaves the old bit behind.
    w = object ? (w | bit) : (w & ~bit);
    ++size_;
  }
  // Needs a non-empty stack: with size_ at 0 the index would wrap around.
  bool top() const {
    const std::size_t i = size_ - 1, word = i / 64;
    const std::uint64_t w = word < kInline ? inline_[word] : more_[word - kInline];
    return (w >> (i % 64)) & 1;
  }
  void pop() { --size_; }

 private:
  static constexpr std::size_t kInline = 8;
  std::uint64_t inline_[kInline] = {};
  std::vector<std::uint64_t> more_;
  std::size_t size_ = 0;
};

}  // namespace

TextReader::~TextReader() {
  // Decoded strings (a token, a password) pass through the scratch buffer.
  if (scratch_.capacity() != 0) secure_clear(scratch_);
}

bool TextReader::fail_at(std::size_t index, bool at_end, std::string_view text) {
  // The line holds the faulty byte; the column counts the bytes of that line up to and
  // including it, or all of them when the fault is the end of the text.
  const std::size_t end = at_end ? input_.size() : index;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (input_[i] == '\n') ++line, line_start = i + 1;
  }
  const std::size_t column = end - line_start + (at_end ? 0 : 1);
  fault_.text.assign(text);
  fault_.text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  // Tells place_fault that the position is already in the text, so it is not added twice.
  fault_.positioned = true;
  return false;
}

// Blames the last byte consumed, whereas fail_next blames the byte about to be read; which one to
// call depends on whether pos_ has moved past the culprit. With nothing consumed it is column 1,
// or column 0 for an empty input.
bool TextReader::fail(std::string_view text) {
  if (pos_ == 0) return fail_at(0, input_.empty(), text);
  return fail_at(pos_ - 1, false, text);
}

bool TextReader::fail_next(std::string_view text) {
  if (pos_ >= input_.size()) return fail_at(pos_, true, text);
  return fail_at(pos_, false, text);
}

bool TextReader::fail_no_value() {
  return peek() < 0 ? fail_next("EOF while parsing a value") : fail_next("expected value");
}

// Takes over a fault made elsewhere, perhaps without a position. place_fault adds one from the
// current pos_, so it has to run before any further reading.
bool TextReader::fail_with(Fault fault) {
  fault_ = std::move(fault);
  return false;
}

bool TextReader::place_fault() {
  if (!fault_.positioned) {
    // The text is moved out first because fail_at rewrites fault_.text, which the view passed to
    // it would otherwise point into.
    std::string text = std::move(fault_.text);
    fail(text);
  }
  return false;
}

bool TextReader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail(invalid_value(found, expected));
}

// Scalars are read in full so that the message can quote them and the fault stands on their last
// byte; if the scalar is itself malformed, its syntax fault is reported instead. Arrays and
// objects are not entered, and the fault stands on their opening bracket.
bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      if (!read_null()) return false;
      found = "null";
      break;
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
      return fail_next(invalid_type("sequence", expected));
    case '{':
      return fail_next(invalid_type("map", expected));
    default: {
      const int c = peek();
      if (c != '-' && !is_digit(c)) return fail_no_value();
      Number n;
      if (!read_number(n)) return false;
      found = found_number(n);
    }
  }
  return fail(invalid_type(found, expected));
}

bool TextReader::finish() {
  if (peek() >= 0) return fail_next("trailing characters");
  return true;
}

bool TextReader::read_literal(std::string_view rest) {
  ++pos_;  // the first letter, which the caller has seen
  // The fault falls on the first byte that differs, so `nulx` blames the x. Extra letters, as in
  // `nullx`, pass here and are refused by whatever reads next.
  for (char want : rest) {
    if (pos_ >= input_.size()) return fail_next("EOF while parsing a value");
    if (input_[pos_] != want) return fail_next("expected ident");
    ++pos_;
  }
  return true;
}

bool TextReader::read_null() {
  return read_literal("ull");
}

bool TextReader::read_bool(bool& out) {
  // The caller must have seen a t or an f: any other byte would be taken for the start of `false`.
  out = input_[pos_] == 't';
  return read_literal(out ? "rue" : "alse");
}

bool TextReader::read_number(Number& out) {
  return scan_number(true, &out);
}

// Starts at a minus sign or a digit. One pass checks the grammar and gathers the integer value;
// the text is parsed a second time only when the result has to be a double. `out` may be null when
// `keep` is false.
bool TextReader::scan_number(bool keep, Number* out) {
  const std::size_t start = pos_;
  const std::size_t n = input_.size();
  const bool negative = input_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return fail_next("EOF while parsing a value");

  std::uint64_t mantissa = 0;
  bool overflow = false;  // beyond 64 bits
  int int_digits = 0;     // digits of a non-zero integer part
  const int first = static_cast<unsigned char>(input_[pos_]);
  if (first == '0') {
    ++pos_;
    // A leading zero must stand alone, so `01` is refused. int_digits stays 0 in this branch,
    // which the magnitude estimate further down relies on.
    if (pos_ < n && is_digit(input_[pos_])) return fail_next("invalid number");
  } else if (is_digit(first)) {
    while (pos_ < n && is_digit(input_[pos_])) {
      const unsigned d = static_cast<unsigned>(input_[pos_] - '0');
      if (!overflow) {
        // Tests before multiplying whether mantissa * 10 + d still fits. For 18446744073709551615
        // the last step compares 1844674407370955161 with an equal limit and passes; with a final
        // 6 the limit is one lower and overflow is set. The remaining digits are still scanned,
        // and the number ends up as a double.
        if (mantissa > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          mantissa = mantissa * 10 + d;
        }
      }
      ++int_digits;
      ++pos_;
    }
  } else {
    return fail_next("invalid number");
  }

  bool is_double = false;
  int leading_fraction_zeros = 0;  // zeros after the point before the first other digit
  if (pos_ < n && input_[pos_] == '.') {
    is_double = true;
    ++pos_;
    if (pos_ >= n) return fail_next("EOF while parsing a value");
    if (!is_digit(input_[pos_])) return fail_next("invalid number");
    // Zeros count only while the whole number so far is zero: 0.0012 gives 2, and 1.002 gives 0.
    bool nonzero_seen = int_digits > 0;
    while (pos_ < n && is_digit(input_[pos_])) {
      if (!nonzero_seen) {
        if (input_[pos_] == '0') {
          ++leading_fraction_zeros;
        } else {
          nonzero_seen = true;
        }
      }
      ++pos_;
    }
  }
  long long exponent = 0;
  if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    is_double = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-'))
      exp_negative = input_[pos_++] == '-';
    if (pos_ >= n) return fail_next("EOF while parsing a value");
    if (!is_digit(input_[pos_])) return fail_next("invalid number");
    while (pos_ < n && is_digit(input_[pos_])) {
      // Growth stops once the exponent reaches a thousand million, so it never exceeds
      // 9,999,999,999 and a long run of digits cannot overflow it.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (input_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  // A skipped number is checked for grammar but not for range, so 1e999 can be skipped though
  // reading it fails.
  if (!keep) return true;

  if (!is_double && !overflow) {
    if (!negative) {
      out->kind = Number::Kind::Unsigned;
      out->u = mantissa;
      return true;
    }
    // -0 is a double; so is anything below the signed range.
    if (mantissa != 0 && mantissa <= std::uint64_t{1} << 63) {
      out->kind = Number::Kind::Signed;
      // The subtraction is done unsigned, where wrapping is defined: 0 - 5 becomes 2^64 - 5 and
      // casts to -5, and a mantissa of 2^63 gives the lowest int64_t, which negating a signed
      // value could not reach.
      out->i = static_cast<std::int64_t>(0 - mantissa);
      return true;
    }
  }
  out->kind = Number::Kind::Double;
  const char* begin = input_.data() + start;
  const char* end = input_.data() + pos_;
  double d = 0;
  // from_chars accepts the leading minus and ignores the locale. On a range error it leaves d
  // untouched and does not say whether the number was too large or too small, so that is worked
  // out below.
  const auto [ptr, ec] = std::from_chars(begin, end, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small is zero, as every reader of doubles makes it.
    const long long magnitude =
        int_digits > 0 ? int_digits + exponent : exponent - leading_fraction_zeros;
    // The estimate is the decimal position of the first significant digit. 1e400 gives 1 + 400 and
    // fails; 0.001e-400 gives -400 - 2 and becomes zero with its sign kept.
    if (magnitude > 0) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    return fail("invalid number");
  }
  out->d = d;
  return true;
}

bool TextReader::read_hex4(unsigned& out) {
  if (input_.size() - pos_ < 4) {
    // Moving to the end makes the fault count as the end of the text, not as a bad digit.
    pos_ = input_.size();
    return fail_next("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit(static_cast<unsigned char>(input_[pos_]));
    // Stepping first puts the fault on the bad digit itself, since fail blames the byte before
    // pos_.
    ++pos_;
    if (h < 0) return fail("invalid escape");
    v = v << 4 | static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

// `e` is the byte after the backslash and is already consumed. With `keep` false the escape is
// checked just as strictly, but nothing is added to scratch_.
bool TextReader::read_escape(bool keep, unsigned char e) {
  char simple = 0;
  switch (e) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  if (simple != 0) {
    if (keep) make_room(scratch_, 1), scratch_ += simple;
    return true;
  }
  unsigned cp = 0;
  if (!read_hex4(cp)) return false;
  // A trailing surrogate may only follow a leading one.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (pos_ >= input_.size()) return fail_next("EOF while parsing a string");
      if (input_[pos_++] != want) return fail("unexpected end of hex escape");
    }
    unsigned low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (keep) append_utf8(scratch_, cp);
  return true;
}

// Returns how many bytes must follow `lead`, or -1 if it cannot start a multi-byte sequence. The
// bounds in lo and hi hold for the first following byte only; callers go back to 80..BF for the
// rest.
int utf8_continuation(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The narrowed bounds refuse what the lead byte alone lets through: E0 and F0 followed by a
    // low byte would be overlong forms, ED followed by A0 or more would be a surrogate, and F4
    // followed by 90 or more would exceed U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    return 2;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    return 3;
  }
  return -1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) continue;
    unsigned char lo = 0, hi = 0;
    const int extra = utf8_continuation(c, lo, hi);
    // Checking the remaining length here lets the inner loop index without a test of its own.
    if (extra < 0 || s.size() - i < static_cast<std::size_t>(extra)) return false;
    for (int k = 0; k < extra; ++k, lo = 0x80, hi = 0xBF) {
      const auto b = static_cast<unsigned char>(s[i++]);
      if (b < lo || b > hi) return false;
    }
  }
  return true;
}

bool TextReader::check_utf8_sequence(unsigned char lead) {
  // pos_ is at the lead byte.
  unsigned char lo = 0, hi = 0;
  const int extra = utf8_continuation(lead, lo, hi);
  // Stepping over the lead before the check lets fail blame it; a bad following byte is still
  // unread, so that case uses fail_next.
  ++pos_;
  if (extra < 0) return fail("invalid unicode code point");
  for (int i = 0; i < extra; ++i, lo = 0x80, hi = 0xBF) {
    if (pos_ >= input_.size()) return fail_next("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(input_[pos_]);
    if (c < lo || c > hi) return fail_next("invalid unicode code point");
    ++pos_;
  }
  return true;
}

namespace {

// Eight bytes at once: whether any of them is a quotation mark, a reverse solidus, a control
// character or not ASCII, i.e. anything but a plain string byte.
inline bool any_special(std::uint64_t w) {
  // Subtracting borrows out of a byte only if it was below the amount taken, so a stray mark on a
  // neighbour appears only when some byte is really special. The answer is a plain yes or no, so
  // neither this nor the byte order matters. Everything kStringClass does not call plain must be
  // caught here, or the fast loop would run past it.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (w - 0x2020202020202020ull) & ~w;  // bytes below 0x20
  return ((control | w) & highs) != 0 || has_zero(w ^ (ones * '"')) != 0 ||
         has_zero(w ^ (ones * '\\')) != 0;
}

}  // namespace

// `run` is the start of the plain bytes not yet copied to scratch_. For a\nb the escape first
// copies "a", read_escape adds the newline, `run` moves to the b, and the closing quote copies
// that. Without an escape nothing is copied and the result is a slice of the input.
bool TextReader::scan_string(bool keep, std::string_view* out) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  const std::size_t n = input_.size();
  const char* data = input_.data();
  bool escaped = false;  // once true, the text so far is in scratch_
  std::size_t run = start;
  for (;;) {
    std::size_t p = pos_;
    while (p + 8 <= n) {
      std::uint64_t w;
      // memcpy allows a load from any address. When a block holds something special, the byte loop
      // below finds exactly where.
      std::memcpy(&w, data + p, 8);
      if (any_special(w)) break;
      p += 8;
    }
    while (p < n && kStringClass[static_cast<unsigned char>(data[p])] == 0) ++p;
    pos_ = p;
    if (pos_ >= n) return fail_next("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(input_[pos_]);
    switch (kStringClass[c]) {
      case 1:
        if (keep) {
          if (escaped) {
            make_room(scratch_, pos_ - run);
            scratch_.append(input_.data() + run, pos_ - run);
            *out = scratch_;
          } else {
            *out = input_.substr(start, pos_ - start);
          }
        }
        ++pos_;
        return true;
      case 2: {
        if (keep) {
          // The buffer is reset at the first escape only, and from here on a view of an earlier
          // escaped string is stale.
          if (!escaped) scratch_.clear(), escaped = true;
          make_room(scratch_, pos_ - run);
          scratch_.append(input_.data() + run, pos_ - run);
        }
        ++pos_;
        if (pos_ >= n) return fail_next("EOF while parsing a string");
        const auto e = static_cast<unsigned char>(input_[pos_++]);
        if (!read_escape(keep, e)) return false;
        run = pos_;
        break;
      }
      case 3:
        ++pos_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      default:
        // Skipped strings are checked as JSON, not as UTF-8.
        if (!keep) {
          ++pos_;
        } else if (!check_utf8_sequence(c)) {
          return false;
        }
    }
  }
}

bool TextReader::read_string(std::string_view& out) {
  return scan_string(true, &out);
}

bool TextReader::open_level() {
  // Arrays and objects share one count, lowered again where their closing bracket is consumed. It
  // also bounds the recursion of read_value, which nests once for each open level.
  if (depth_ >= kMaxDepth) return fail_next("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

bool TextReader::begin_array() {
  return open_level();
}
bool TextReader::begin_object() {
  return open_level();
}

// `first` belongs to the caller, starts true, and goes with one container. After each Item the
// caller must consume exactly one value before calling again. The closing bracket is tested before
// `first`, so an empty array ends at once.
TextReader::Step TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_, --depth_;
    return Step::End;
  }
  if (first) {
    first = false;
    // fail_next records the fault and its false is discarded; the comma expression yields
    // Step::Failed.
    if (c < 0) return fail_next("EOF while parsing a list"), Step::Failed;
    return Step::Item;
  }
  if (c == ',') {
    ++pos_;
    c = peek();
    if (c == ']') return fail_next("trailing comma"), Step::Failed;
    if (c < 0) return fail_next("EOF while parsing a value"), Step::Failed;
    return Step::Item;
  }
  if (c < 0) return fail_next("EOF while parsing a list"), Step::Failed;
  return fail_next("expected `,` or `]`"), Step::Failed;
}

// On Item the name is decoded and the colon consumed, so the value comes next. The name may live
// in scratch_ and must be compared or copied before that value is read.
TextReader::Step TextReader::next_member(bool& first, std::string_view& name) {
  int c = peek();
  if (c == '}') {
    ++pos_, --depth_;
    return Step::End;
  }
  bool after_comma = false;
  if (first) {
    first = false;
  } else if (c == ',') {
    ++pos_;
    c = peek();
    after_comma = true;
    if (c == '}') return fail_next("trailing comma"), Step::Failed;
  } else if (c < 0) {
    return fail_next("EOF while parsing an object"), Step::Failed;
  } else {
    return fail_next("expected `,` or `}`"), Step::Failed;
  }
  if (c != '"') {
    if (c < 0) {
      fail_next(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
      return Step::Failed;
    }
    return fail_next("key must be a string"), Step::Failed;
  }
  if (!scan_string(true, &name)) return Step::Failed;
  c = peek();
  if (c != ':') {
    if (c < 0) return fail_next("EOF while parsing an object"), Step::Failed;
    return fail_next("expected `:`"), Step::Failed;
  }
  ++pos_;
  return Step::Item;
}

// For callers that know how many elements to expect and stop asking after the last. A comma
// followed by another element is a surplus, and the fault is put on that element, not on the
// comma.
bool TextReader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_, --depth_;
    return true;
  }
  if (c < 0) return fail_next("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail_next("trailing comma");
  }
  return fail_next("trailing characters");
}

// Keeps its nesting in `open` instead of recursing, and does not count towards depth_. In `[1,{}]`
// the bracket is pushed, 1 ends and the comma leads back to the outer loop; {} closes on the spot,
// then the bracket pops and the empty stack ends the skip.
bool TextReader::skip_value() {
  BitStack open;  // true for an object
  for (;;) {
    // One value, or the opening of a container whose first element or member comes next.
    int c = peek();
    switch (c) {
      case 'n':
        if (!read_literal("ull")) return false;
        break;
      case 't':
        if (!read_literal("rue")) return false;
        break;
      case 'f':
        if (!read_literal("alse")) return false;
        break;
      case '"':
        if (!scan_string(false, nullptr)) return false;
        break;
      case '[':
        ++pos_;
        c = peek();
        // An empty container is a finished value and is never pushed.
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c < 0) return fail_next("EOF while parsing a list");
        open.push(false);
        continue;
      case '{':
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c < 0) return fail_next("EOF while parsing an object");
        if (c != '"') return fail_next("key must be a string");
        // The first name and colon are consumed here and later ones after their comma, so the
        // outer loop always begins at a value.
        if (!scan_string(false, nullptr)) return false;
        c = peek();
        if (c != ':') return fail_next(c < 0 ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
        open.push(true);
        continue;
      default:
        if (c == '-' || is_digit(c)) {
          if (!scan_number(false, nullptr)) return false;
          break;
        }
        return fail_no_value();
    }
    // A value ended: close what it ends, up to the next element or member.
    for (;;) {
      if (open.empty()) return true;
      const bool object = open.top();
      c = peek();
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open.pop();
        // The container just closed is itself a value that ended, so the check repeats for its
        // parent, as in `]]`.
        continue;
      }
      if (c != ',') {
        if (c < 0)
          return fail_next(object ? "EOF while parsing an object" : "EOF while parsing a list");
        return fail_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
      ++pos_;
      c = peek();
      if (c == (object ? '}' : ']')) return fail_next("trailing comma");
      if (object) {
        if (c < 0) return fail_next("EOF while parsing a value");
        if (c != '"') return fail_next("key must be a string");
        if (!scan_string(false, nullptr)) return false;
        c = peek();
        if (c != ':') return fail_next(c < 0 ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
      }
      break;
    }
  }
}

// Steps over the next value if it is byte for byte the given text, which must be one whole JSON
// value since it is not parsed. False sets no fault and leaves the value unread, for the caller to
// read normally. Numbers and literals are turned away because they have no closing mark: a known 1
// would match the start of 12. With `compared` true the caller vouches for the bytes and only the
// length is checked.
bool TextReader::skip_known(std::string_view value, bool compared) {
  if (value.empty() || (value.front() != '{' && value.front() != '[' && value.front() != '"'))
    return false;
  if (peek() < 0 || input_.size() - pos_ < value.size()) return false;
  if (!compared && input_.substr(pos_, value.size()) != value) return false;
  pos_ += value.size();
  return true;
}

// `sorted` is handed down to every nested object; false keeps members in input order with their
// repeats. After a failure `out` may hold a partly built value.
bool TextReader::read_value(Value& out, bool sorted) {
  switch (peek()) {
    case 'n':
      out = nullptr;
      return read_null();
    case 't':
    case 'f':
      return read_bool(out.emplace<bool>());
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      out.emplace<std::string>(s);
      return true;
    }
    case '[':
      return read_array_value(out, sorted);
    case '{':
      return read_object_value(out, sorted);
    default: {
      const int c = peek();
      if (c != '-' && !is_digit(c)) return fail_no_value();
      Number n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::Unsigned:
          out.emplace<std::uint64_t>(n.u);
          break;
        case Number::Kind::Signed:
          out.emplace<std::int64_t>(n.i);
          break;
        case Number::Kind::Double:
          out.emplace<double>(n.d);
          break;
      }
      return true;
    }
  }
}

bool TextReader::read_array_value(Value& out, bool sorted) {
  if (!begin_array()) return false;
  Array& items = out.emplace<Array>();
  bool first = true;
  for (;;) {
    switch (next_element(first)) {
      case Step::Failed:
        return false;
      case Step::End:
        return true;
      case Step::Item:
        // The reference to the new element stays good during the recursion, because this array
        // grows again only after the call returns.
        if (!read_value(items.emplace_back(), sorted)) return false;
    }
  }
}

bool TextReader::read_object_value(Value& out, bool sorted) {
  if (!begin_object()) return false;
  Object& members = out.emplace<Object>();
  members.reserve(4);  // most objects are small; this spares their first regrowths
  bool first = true;
  std::string_view name;
  for (;;) {
    switch (next_member(first, name)) {
      case Step::Failed:
        return false;
      case Step::End:
        // Sorting once at the end costs less than keeping order on each insertion; until then the
        // object cannot be searched.
        if (sorted) members.normalize();
        return true;
      case Step::Item:
        // The name is copied first: reading the value may reuse the scratch buffer behind it.
        if (!read_value(members.append(std::string(name)), sorted)) return false;
    }
  }
}

// Returns the raw JSON of the member as a view into `text`, quotes and escapes included. Names are
// compared decoded, and of repeated names the last wins, as in normalize. The scan continues after
// a match, so a fault anywhere in the text gives nullopt.
std::optional<std::string_view> member_text(std::string_view text, std::string_view name) {
  TextReader r(text);
  if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string_view key;
  for (;;) {
    const TextReader::Step step = r.next_member(first, key);
    if (step == TextReader::Step::Failed) return std::nullopt;
    if (step == TextReader::Step::End) break;
    const bool wanted = key == name;  // the key may live in the scratch buffer the value reuses
    // Moves up to the value's first byte, so that the slice starts there and not at white space
    // after the colon.
    r.peek();
    const std::size_t start = r.offset();
    if (!r.skip_value()) return std::nullopt;
    if (wanted) found = text.substr(start, r.offset() - start);
  }
  if (!r.finish()) return std::nullopt;
  return found;
}

}  // namespace pelnix::json
