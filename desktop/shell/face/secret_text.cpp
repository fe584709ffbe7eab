#include "desktop/shell/face/secret_text.hpp"

#include <glib.h>

#include <cstring>

#include "core/util/secure_zero.hpp"

namespace pelnix::shell {
namespace {

bool is_control(gunichar c) {
  return g_unichar_iscntrl(c) != FALSE;
}

// Calls `take(start, length)` for each character of `utf8` that is no control character;
// false, before any call, when `utf8` is not valid UTF-8.
template <class Take>
bool for_each_kept(std::string_view utf8, Take take) {
  const char* const end = utf8.data() + utf8.size();
  for (const char* at = utf8.data(); at < end;) {
    // GLib reads a NUL byte as no character at all; here it is a control character.
    const gunichar c = *at == '\0' ? 0 : g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    const char* next = *at == '\0' ? at + 1 : g_utf8_next_char(at);
    if (!is_control(c)) take(at, static_cast<std::size_t>(next - at));
    at = next;
  }
  return true;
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
  if (!g_unichar_validate(character) || is_control(character)) return false;
  char bytes[6];
  const auto length = static_cast<std::size_t>(g_unichar_to_utf8(character, bytes));
  const bool taken = append({bytes, length});
  secure_zero(bytes, sizeof bytes);
  return taken;
}

bool SecretText::paste(std::string_view utf8) {
  // Checked whole first, then copied in place character by character, so that nothing of it
  // is held anywhere else on the way.
  std::size_t kept = 0;
  if (!for_each_kept(utf8, [&](const char*, std::size_t length) { kept += length; })) return false;
  if (kept == 0 || kept > kCapacity - (selected_ ? 0 : size_)) return false;
  if (selected_) clear();
  (void)for_each_kept(utf8, [&](const char* at, std::size_t length) {
    std::memcpy(bytes_.get() + size_, at, length);
    size_ += length;
  });
  return true;
}

void SecretText::erase() {
  if (selected_) {
    clear();
    return;
  }
  if (size_ == 0) return;
  const char* last = g_utf8_find_prev_char(bytes_.get(), bytes_.get() + size_);
  const std::size_t end = last != nullptr ? static_cast<std::size_t>(last - bytes_.get()) : 0;
  secure_zero(bytes_.get() + end, size_ - end);
  size_ = end;
}

void SecretText::clear() {
  secure_zero(bytes_.get(), size_);
  size_ = 0;
  selected_ = false;
}

std::size_t SecretText::characters() const {
  return static_cast<std::size_t>(g_utf8_strlen(bytes_.get(), static_cast<gssize>(size_)));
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
