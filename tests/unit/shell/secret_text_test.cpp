// What a secret field the shell types does with the keys and pastes it takes.

#include "desktop/shell/face/secret_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelnix::shell {
namespace {

using Kind = SecretKey::Kind;

SecretKey character(char32_t c, bool control = false, bool alt = false) {
  return {Kind::character, c, control, alt};
}
SecretKey key(Kind kind, bool control = false) {
  return {kind, 0, control, false};
}

// One step of a person's typing into a field.
struct Step {
  // Only type reads typed and only paste reads pasted; the other steps ignore both.
  enum class Do { type, paste, erase, erase_selection, clear, select_all, deselect } what;
  std::u32string typed;  // for type
  std::string pasted;    // for paste
};

// Typing goes in one character at a time, as keys arrive, while a paste is handed over whole. The
// results of type and paste are dropped here, so a refused step shows only in the text that is
// left.
void run(SecretText& text, const Step& step) {
  switch (step.what) {
    case Step::Do::type:
      for (const char32_t c : step.typed) text.type(c);
      break;
    case Step::Do::paste:
      text.paste(step.pasted);
      break;
    case Step::Do::erase:
      text.erase();
      break;
    case Step::Do::erase_selection:
      text.erase_selection();
      break;
    case Step::Do::clear:
      text.clear();
      break;
    case Step::Do::select_all:
      text.select_all();
      break;
    case Step::Do::deselect:
      text.deselect();
      break;
  }
}

TEST(SecretText, EditsAtTheEndAndReplacesWhatIsSelected) {
  using D = Step::Do;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string text;
    std::size_t characters;
  };
  // Characters are counted by code point while the text is UTF-8: the three non-ASCII ones take 2,
  // 3 and 4 bytes, nine in all, and count as 3. The surrogate is given as a number because a
  // string literal cannot name one. Of the two pastes that are not UTF-8, the first has a byte
  // that UTF-8 never uses and the second is an overlong form of a slash. The paste of line ends
  // alone must leave the selection standing, which the 2 typed after it shows by replacing the k.
  const std::vector<Case> cases = {
      {"typed", {{D::type, U"pw-1"}}, "pw-1", 4},
      {"non-ASCII, each as one character",
       {{D::type, U"\u00e9\u4e2d\U0001F511"}},
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x94\x91",
       3},
      {"Backspace takes a whole character", {{D::type, U"a\U0001F511"}, {D::erase}}, "a", 1},
      {"Backspace on nothing", {{D::erase}}, "", 0},
      {"control characters are not typed", {{D::type, U"a\tb\r\n\x7f\x9b"}}, "ab", 2},
      {"surrogates are not typed", {{D::type, std::u32string{U'a', char32_t{0xd800}}}}, "a", 1},
      {"a selection is replaced by the next character",
       {{D::type, U"old"}, {D::select_all}, {D::type, U"n"}},
       "n",
       1},
      {"and by a paste", {{D::type, U"old"}, {D::select_all}, {D::paste, {}, "new"}}, "new", 3},
      {"Backspace empties a selection", {{D::type, U"old"}, {D::select_all}, {D::erase}}, "", 0},
      {"Delete empties a selection only",
       {{D::type, U"old"},
        {D::erase_selection},
        {D::select_all},
        {D::deselect},
        {D::erase_selection}},
       "old",
       3},
      {"selecting nothing selects nothing",
       {{D::select_all}, {D::type, U"a"}, {D::type, U"b"}},
       "ab",
       2},
      {"a paste drops line ends", {{D::type, U"k-"}, {D::paste, {}, "abc\r\n"}}, "k-abc", 5},
      {"a paste that is not UTF-8 is not taken",
       {{D::type, U"k"}, {D::paste, {}, "a\xff"}, {D::paste, {}, "\xc0\xaf"}},
       "k",
       1},
      {"a paste of line ends alone changes nothing",
       {{D::type, U"k"}, {D::select_all}, {D::paste, {}, "\n"}, {D::type, U"2"}},
       "2",
       1},
      {"clear", {{D::type, U"abc"}, {D::clear}, {D::type, U"d"}}, "d", 1},
  };
  for (const Case& c : cases) {
    // A fresh field for each case, so no text or selection carries over from the one before.
    SecretText text;
    for (const Step& step : c.steps) run(text, step);
    EXPECT_EQ(text.text(), c.text) << c.what;
    EXPECT_EQ(text.characters(), c.characters) << c.what;
  }
}

TEST(SecretText, TakesNothingBeyondItsCapacity) {
  SecretText text;
  // The capacity is in bytes: each x takes one, so the loop fills the field exactly.
  for (std::size_t i = 0; i < SecretText::kCapacity; ++i) ASSERT_TRUE(text.type(U'x'));
  EXPECT_FALSE(text.type(U'y'));
  EXPECT_FALSE(text.paste("y"));
  text.erase();
  // Erasing one x frees a single byte. The accented letter needs two in UTF-8 and must be refused
  // whole, not cut in half, and the z after it then takes the free byte.
  EXPECT_FALSE(text.type(U'\u00e9')) << "two bytes where one is left";
  EXPECT_TRUE(text.type(U'z'));
  EXPECT_EQ(text.text().back(), 'z');
  EXPECT_EQ(text.characters(), SecretText::kCapacity);
  // A paste as long as the whole field goes in over a selection, and not after the text.
  text.select_all();
  EXPECT_TRUE(text.paste(std::string(SecretText::kCapacity, 'p')));
  // The paste before this filled the field and left nothing selected, so even one more byte has no
  // room.
  EXPECT_FALSE(text.paste("p"));
}

TEST(SecretKeyAction, KeysThatTypeEditOrGoOnToThePage) {
  struct Case {
    SecretKey key;
    SecretKeyAction action;
  };
  // Control decides first what a letter does: a plain a is typed, and with control it selects
  // everything. The capital V stands for a shortcut pressed with shift or caps lock on. Swallowed
  // keys reach neither the field nor the page, while those marked leave go on to the page.
  const std::vector<Case> cases = {
      {character(U'a'), SecretKeyAction::type},
      {character(U'A'), SecretKeyAction::type},
      {character(U'\u00e9'), SecretKeyAction::type},
      {character(U'a', true), SecretKeyAction::select_all},
      {character(U'V', true), SecretKeyAction::paste},
      {character(U'u', true), SecretKeyAction::clear},
      // Nothing of the field is copied, cut or undone through the engine.
      {character(U'c', true), SecretKeyAction::swallow},
      {character(U'x', true), SecretKeyAction::swallow},
      {character(U'z', true), SecretKeyAction::swallow},
      // The page's and the desktop's own shortcuts.
      {character(U'f', true), SecretKeyAction::leave},
      {character(U'1', false, true), SecretKeyAction::leave},
      {key(Kind::backspace), SecretKeyAction::erase},
      {key(Kind::backspace, true), SecretKeyAction::clear},
      {key(Kind::del), SecretKeyAction::erase_selection},
      {key(Kind::caret), SecretKeyAction::swallow},
      {key(Kind::enter), SecretKeyAction::leave},
      {key(Kind::escape), SecretKeyAction::leave},
      {key(Kind::other), SecretKeyAction::leave},
      {key(Kind::tab), SecretKeyAction::leave_field},
  };
  for (const Case& c : cases) {
    // The kind and the character are cast to numbers because a scoped enum has no stream output
    // and C++20 deletes the one for char32_t.
    EXPECT_EQ(secret_key_action(c.key), c.action)
        << static_cast<int>(c.key.kind) << " " << static_cast<std::uint32_t>(c.key.character)
        << (c.key.control ? " control" : "") << (c.key.alt ? " alt" : "");
  }
}

}  // namespace
}  // namespace pelnix::shell
