#include "desktop/shell/face/secret_text.hpp"

#include <cstring>

#include "core/util/secure_zero.hpp"

namespace pelnix::shell {
namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// The UTF-8 form of `c` into `out` (4 bytes of room); its length, or 0 for what is not a scalar
// value.
std::size_t encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c >= 0xd800 && c < 0xe000) return 0;
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  if (c < 0x110000) {
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
  }
  return 0;
}

// The scalar value at the start of `text` and its length in bytes; length 0 when invalid.
std::size_t decode(std::string_view text, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xe  ? 3
                       : (lead >> 3) == 0x1e ? 4
                                             : 0;
  if (length == 0 || length > text.size()) return 0;
  c = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3f);
  }
  char check[4];
  if (encode(c, check) != length) return 0;  // overlong forms and surrogates
  return length;
}

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

}  // namespace

SecretText::SecretText() : bytes_(new char[kCapacity]) {}

SecretText::~SecretText() {
  secure_zero(bytes_.get(), kCapacity);
}

bool SecretText::append(std::string_view utf8) {
  const std::size_t start = selected_ ? 0 : size_;
  if (utf8.size() > kCapacity - start) return false;
  if (selected_) clear();
  std::memcpy(bytes_.get() + size_, utf8.data(), utf8.size());
  size_ += utf8.size();
  return true;
}

bool SecretText::type(char32_t character) {
  if (is_control(character)) return false;
  char bytes[4];
  const std::size_t length = encode(character, bytes);
  const bool taken = length > 0 && append({bytes, length});
  secure_zero(bytes, sizeof bytes);
  return taken;
}

bool SecretText::paste(std::string_view utf8) {
  // Checked whole first, and copied in place character by character, so that nothing of it is
  // held anywhere else on the way.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const std::size_t length = decode(utf8.substr(i), c);
    if (length == 0) return false;
    if (!is_control(c)) kept += length;
    i += length;
  }
  if (kept == 0) return false;
  if (kept > kCapacity - (selected_ ? 0 : size_)) return false;
  if (selected_) clear();
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const std::size_t length = decode(utf8.substr(i), c);
    if (!is_control(c)) {
      std::memcpy(bytes_.get() + size_, utf8.data() + i, length);
      size_ += length;
    }
    i += length;
  }
  return true;
}

void SecretText::erase() {
  if (selected_) {
    clear();
    return;
  }
  if (size_ == 0) return;
  std::size_t end = size_ - 1;
  while (end > 0 && is_continuation(bytes_[end])) --end;
  secure_zero(bytes_.get() + end, size_ - end);
  size_ = end;
}

void SecretText::clear() {
  secure_zero(bytes_.get(), size_);
  size_ = 0;
  selected_ = false;
}

std::size_t SecretText::characters() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size_; ++i) count += is_continuation(bytes_[i]) ? 0 : 1;
  return count;
}

SecretKeyAction secret_key_action(const SecretKey& key) {
  using Kind = SecretKey::Kind;
  if (key.control && !key.alt && key.kind == Kind::character) {
    switch (key.character) {
      case U'a':
      case U'A':
        return SecretKeyAction::select_all;
      case U'v':
      case U'V':
        return SecretKeyAction::paste;
      case U'u':
      case U'U':
        return SecretKeyAction::clear;
      // Copy, cut, undo and redo have nothing to work on: the field's text is not the engine's.
      case U'c':
      case U'C':
      case U'x':
      case U'X':
      case U'z':
      case U'Z':
      case U'y':
      case U'Y':
        return SecretKeyAction::swallow;
      default:
        return SecretKeyAction::leave;  // the page's and the window's own shortcuts
    }
  }
  switch (key.kind) {
    case Kind::character:
      return key.alt || key.control ? SecretKeyAction::leave : SecretKeyAction::type;
    case Kind::backspace:
      return key.control ? SecretKeyAction::clear : SecretKeyAction::erase;
    case Kind::del:
      return SecretKeyAction::erase_selection;
    case Kind::caret:
      return SecretKeyAction::swallow;
    case Kind::tab:
      return SecretKeyAction::leave_field;
    case Kind::enter:
    case Kind::escape:
    case Kind::other:
      return SecretKeyAction::leave;
  }
  return SecretKeyAction::leave;
}

}  // namespace pelnix::shell
