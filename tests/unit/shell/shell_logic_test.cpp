// The shell's GTK-free rules: the data directory, fitting the window, the page origin and the
// automation switch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "desktop/shell/automation.hpp"
#include "desktop/shell/data_dir.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/face/window_fit.hpp"

namespace fs = std::filesystem;

namespace pelnix::shell {
namespace {

// Sets a variable, or removes it when value is null, and puts the earlier state back at the end of
// the scope. Nested uses of one name unwind in reverse order, each restoring what it found. The
// environment belongs to the whole process, so no other thread may read it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, FromTheEnvironmentOrThePerUserFolder) {
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
  // A null argument stands for an override that is not set, and differs from an empty one, which
  // is an error further down.
  EXPECT_EQ(*resolve_data_dir(nullptr), fs::path("/srv/xdg/app.pelnix.Pelnix"));
  {
    // A relative XDG_DATA_HOME is ignored and the folder under HOME is used, as if the variable
    // were not set.
    ScopedEnv relative_xdg("XDG_DATA_HOME", "relative");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*resolve_data_dir(nullptr), fs::path("/home/someone/.local/share/app.pelnix.Pelnix"));
  }
  EXPECT_EQ(*resolve_data_dir("/abs/dir"), fs::path("/abs/dir"));
  // Made absolute as written: links and ".." stay for the guard to canonicalise.
  EXPECT_EQ(*resolve_data_dir("link/../d"), fs::current_path() / "link/../d");
  auto empty = resolve_data_dir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "PELNIX_DATA_DIR is set but empty.");
}

TEST(WindowFit, ShrinksOnlyWhatDoesNotFit) {
  struct Case {
    const char* name;
    Rect work;
    Size inner, outer;
    double scale;
    std::optional<FitResize> resize;
    Point position;
  };
  const Size minimum{480, 550};
  // A Rect is x, y, width and height. On the 1366 by 600 screen the frame takes 820 - 790 = 30
  // pixels, so the inner height becomes 600 - 30 = 570 and the window sits at x = (1366 - 1190) /
  // 2 = 88. With a scale of 2 the 1000 pixels of height are 500 logical ones, which lowers the
  // minimum from 550 to 500. In the last row the frame alone is wider than the work area: the size
  // stops at 0, and the position stays at the area's corner.
  const Case cases[] = {
      {"fits: only centred",
       {0, 0, 1920, 1040},
       {1190, 790},
       {1190, 790},
       1.0,
       std::nullopt,
       {365, 125}},
      {"fits with a frame",
       {0, 32, 1920, 1048},
       {1190, 790},
       {1200, 820},
       1.0,
       std::nullopt,
       {360, 146}},
      {"too tall for a small screen",
       {0, 0, 1366, 600},
       {1190, 790},
       {1190, 820},
       1.0,
       FitResize{{1190, 570}, {480, 550}},
       {88, 0}},
      {"too tall: the minimum drops",
       {0, 0, 1024, 500},
       {1190, 790},
       {1190, 790},
       1.0,
       FitResize{{1024, 500}, {480, 500}},
       {0, 0}},
      {"scaled: the minimum in logical pixels",
       {0, 0, 2048, 1000},
       {2380, 1580},
       {2380, 1580},
       2.0,
       FitResize{{2048, 1000}, {480, 500}},
       {0, 0}},
      {"a frame wider than the work area",
       {10, 20, 100, 100},
       {1190, 790},
       {1400, 900},
       1.0,
       FitResize{{0, 0}, {0, 0}},
       {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resize = fit_resize(c.work, c.inner, c.outer, minimum, c.scale);
    EXPECT_EQ(resize, c.resize);
    // The frame keeps its thickness when the inner size changes, so the new outer size is the new
    // inner size plus the old difference between the two.
    Size outer = c.outer;
    if (resize)
      outer = {resize->inner.width + c.outer.width - c.inner.width,
               resize->inner.height + c.outer.height - c.inner.height};
    EXPECT_EQ(centred_position(c.work, outer), c.position);
  }
  // A scale factor that is not a number keeps the configured minimum.
  auto nan = fit_resize({0, 0, 100, 100}, {1190, 790}, {1190, 790}, minimum, std::nan(""));
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->minimum, minimum);
}

TEST(PageOrigin, OnlyTheOwnSchemeAndHostPass) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Scheme and host must match in full: localhost.evil and pelnix-media only begin like the right
  // ones. User name, port, path, query and fragment do not matter.
  const Case cases[] = {
      {"pelnix://localhost/index.html", true},
      {"pelnix://localhost/", true},
      {"pelnix://localhost:8080/x?y#z", true},  // the port is not looked at
      {"pelnix://localhost/.ipc/ping", true},
      {"pelnix://user@localhost/", true},
      {"pelnix://localhost.evil/", false},
      {"pelnix://evil/index.html", false},
      {"pelnix://LOCALHOST/", false},  // compared as the parser left it
      {"pelnix-media://localhost/x", false},
      {"https://localhost/", false},
      {"http://127.0.0.1:8787/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>", false},
      {"mailto:bob@example.org", false},
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main_navigation_allowed(c.url), c.allowed) << c.url;
  }
}

TEST(ExternalLink, OnlyWebAndMailAddressesWithoutHiddenCharacters) {
  struct Case {
    const char* url;
    bool opened;
  };
  // The character U+202E turns the direction of the text after it, so gnp.exe would be shown as
  // exe.png; such marks are refused, as are spaces, control characters and bytes that are not
  // UTF-8. An allowed scheme is not enough either: a web address needs a host, and mailto an
  // address.
  const Case cases[] = {
      {"https://example.org/a/b?c=1#d", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.org/", true},  // the scheme in any case
      {"https://例え.jp/パス", true},
      {"mailto:bob@example.org", true},
      {"mailto:bob@example.org?subject=Hi", true},
      {"https://", false},
      {"http:///path", false},
      {"mailto:", false},
      {"mailto://host/", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>", false},
      {"pelnix://localhost/index.html", false},
      {"ftp://example.org/", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"https://example.org/\x7f", false},
      {"https://example.org/\u202egnp.exe", false},
      {"https://example.org/\u2066x\u2069", false},
      {"https://example.org/\xff", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_external_link(c.url), c.opened) << c.url;
  }
}

TEST(Automation, OnlyWhenTheDriverStartedUs) {
  // Writable arrays, since the elements of argv are pointers to non-const char.
  char program[] = "pelnix";
  char flag[] = "--automation";
  char other[] = "--other";
  char* with_flag[] = {program, other, flag};
  char* without_flag[] = {program, other};
  // The first argument is the program's own name, so a flag in that place does not count.
  char* flag_as_program[] = {flag};
  EXPECT_TRUE(automation_requested(with_flag, "127.0.0.1:4444"));
  EXPECT_FALSE(automation_requested(with_flag, nullptr));
  EXPECT_FALSE(automation_requested(with_flag, ""));
  EXPECT_FALSE(automation_requested(without_flag, "127.0.0.1:4444"));
  EXPECT_FALSE(automation_requested(flag_as_program, "127.0.0.1:4444"));
}

}  // namespace
}  // namespace pelnix::shell
