#pragma once

// A password or key field of the page whose text the shell takes from the keyboard itself: the
// engine never sees the characters (the page's field shows as many placeholders), so neither
// the web process nor the engine's side of this process keeps a copy of them. Here is what such
// a field does with a key, without GTK.

#include <cstddef>
#include <memory>
#include <string_view>

namespace pelnix::shell {

// The text of one secret field, in a buffer of fixed size taken once, so that no copy is left
// behind by growing it; wiped whenever it is emptied and when it goes. The caret is always at
// the end: typing appends, Backspace takes the last character; after "select all" the next
// character or paste replaces the whole text and Backspace or Delete empties it.
class SecretText {
 public:
  // Enough for any password or API key; what would go beyond it is not taken.
  static constexpr std::size_t kCapacity = 4096;

  SecretText();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Appends one character (a Unicode scalar value other than a control character); false when
  // it is not one or does not fit.
  bool type(char32_t character);
  // Appends the text of a paste, UTF-8: control characters (line ends among them) are left out,
  // and so is all of it when it is not valid UTF-8 or does not fit whole.
  bool paste(std::string_view utf8);
  void erase();
  void erase_selection() {
    if (selected_) clear();
  }
  void select_all() { selected_ = size_ > 0; }
  void deselect() { selected_ = false; }
  void clear();

  std::string_view text() const { return {bytes_.get(), size_}; }
  // What the page's field shows: one placeholder a character.
  std::size_t characters() const;
  bool selected() const { return selected_; }

 private:
  bool append(std::string_view utf8);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  bool selected_ = false;
};

// A key press as the secret field sees it.
struct SecretKey {
  enum class Kind { character, backspace, del, tab, enter, escape, caret, other };
  Kind kind = Kind::other;
  char32_t character = 0;  // for Kind::character: what the key types (modifiers applied)
  bool control = false;
  bool alt = false;
};

enum class SecretKeyAction {
  type,             // the key's character goes into the field
  erase,            // Backspace: the last character, or the selection
  erase_selection,  // Delete: the selection (nothing follows the caret)
  clear,            // Control+Backspace, Control+U
  select_all,       // Control+A
  paste,            // Control+V, Shift+Insert (the caller tells those apart)
  swallow,     // keys that would edit or move in a field (copying a secret, caret moves): nothing
  leave,       // the key goes on to the page (Enter sends the form, Escape closes a dialog) ...
  leave_field  // ... and moves the focus away, so the field stops taking keys (Tab)
};

SecretKeyAction secret_key_action(const SecretKey& key);

}  // namespace pelnix::shell
