#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelnix::json {

class Value;

// The one error a reader returns. Faults met in JSON text carry " at line L column C" as soon as
// they are found; faults met in an in-memory value (a page value, buffered content) carry none,
// and a record read from text around them adds the place where that record's reading stopped.
struct Fault {
  std::string text;
  bool positioned = false;
};

// A number as the text spelt it: non-negative integers are unsigned, negative ones signed, and
// everything else (a fraction, an exponent, -0, an integer beyond 64 bits) a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Double };
  Kind kind = Kind::Unsigned;
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  Number() : u(0) {}
};

// How many continuation bytes follow a UTF-8 lead byte, and the range the first of them must
// lie in (the later ones lie in 0x80-0xBF); -1 for a byte that cannot lead. Overlong forms,
// surrogates and code points above U+10FFFF are refused, as in every strict decoder.
int utf8_continuation(unsigned char lead, unsigned char& lo, unsigned char& hi);
// Whether `s` is valid UTF-8.
bool valid_utf8(std::string_view s);

// Nesting limit of every reader: at most this many arrays and objects open at once.
inline constexpr int kMaxDepth = 127;

// One-pass pull reader over JSON text. Every operation that fails records its fault (see
// fault()) and returns false; the caller then returns false too, so the first fault wins.
// Strings without escapes are handed out as views into the input; with escapes, as views into
// a scratch buffer that the next string read reuses. Every string read (not skipped) is checked
// to be UTF-8, for text and bytes alike: a std::string_view promises no encoding.
class TextReader {
 public:
  explicit TextReader(std::string_view input) : input_(input) {}
  explicit TextReader(std::span<const std::uint8_t> input)
      : input_(reinterpret_cast<const char*>(input.data()), input.size()) {}
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips white space; the next byte without taking it, or -1 at the end of the input.
  int peek() {
    while (pos_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }

  // Whole-text rule: after the value only white space may follow.
  bool finish();

  // Each of these starts at the byte that peek() returned and takes the whole token.
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string_view& out);

  // Arrays and objects. begin_* takes the opening bracket and counts a nesting level; next_*
  // takes a separator and reports whether another element (or member, whose name and colon it
  // reads) follows, or takes the closing bracket.
  enum class Step : std::uint8_t { Item, End, Failed };
  bool begin_array();
  Step next_element(bool& first);
  bool begin_object();
  Step next_member(bool& first, std::string_view& name);
  // Takes the closing bracket of an array whose expected elements have all been read; anything
  // more is "trailing characters" ("trailing comma" when only a comma comes before the bracket).
  bool end_array();

  // Reads over a value without keeping it, with an explicit stack instead of recursion, so a
  // value nobody reads costs no call depth and has no nesting limit. Still checked as JSON.
  bool skip_value();
  // Takes `value`, an object, array or string that skip_value took whole elsewhere, when the
  // input continues with exactly its bytes; false, taking nothing, when it does not. Such a value
  // ends at its own closing byte wherever it stands, so taking it here reads as skip_value would
  // (the same bytes, no fault), at the cost of one comparison instead of a scan. `compared`: the
  // caller knows the input holds exactly those bytes here (they are the same as in an input
  // where they were found so), and they are taken without the comparison.
  bool skip_known(std::string_view value, bool compared = false);

  // Reads one value whole. Sorted: objects as a generic value (members in name order, the later
  // of two equal names kept); otherwise as buffered content (members in input order, repeats
  // kept).
  bool read_value(Value& out, bool sorted);

  // Failing. fail() places the fault at the last byte taken, fail_next() at the next byte.
  bool fail(std::string_view text);
  bool fail_next(std::string_view text);
  // "invalid type: {found}, expected {expected}", found from the value that starts here.
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_value(std::string_view found, std::string_view expected);
  // The fault for a value that is due but does not start here (end of text, stray byte).
  bool fail_no_value();
  // Takes a fault found in buffered content as it is: it gets a place only from a record read
  // around it (place_fault), none when the value read is the whole text.
  bool fail_with(Fault fault);
  // Positions a pending fault that has no place yet (it came from buffered content).
  bool place_fault();

  const Fault& fault() const { return fault_; }
  Fault& fault() { return fault_; }
  std::size_t offset() const { return pos_; }
  int depth() const { return depth_; }

 private:
  bool open_level();
  bool read_literal(std::string_view rest);
  bool scan_number(bool keep, Number* out);
  bool scan_string(bool keep, std::string_view* out);
  bool read_hex4(unsigned& out);
  bool read_escape(bool keep, unsigned char e);
  bool check_utf8_sequence(unsigned char lead);
  bool fail_at(std::size_t index, bool at_end, std::string_view text);
  bool read_array_value(Value& out, bool sorted);
  bool read_object_value(Value& out, bool sorted);

  std::string_view input_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
  Fault fault_;
};

// The text of member `name` of the object that `text` holds, exactly as it is spelt there; none
// when the text is not an object read whole without fault or has no such member. The member
// names are compared as read (escapes undone); every value is checked as JSON.
std::optional<std::string_view> member_text(std::string_view text, std::string_view name);

}  // namespace pelnix::json
