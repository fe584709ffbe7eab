/*
 * Exercises read_ai_text_file against real files in a fresh temporary folder. One table pairs
 * paths with either a name and byte count or a refusal message, and a second test changes the path
 * while a read is under way. The fixture makes the folder before a test, then clears the check
 * hook and deletes the folder afterwards.
 */
#include "core/assistant/text_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/util/random.hpp"

namespace pelnix::client {
namespace {

namespace fs = std::filesystem;

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "real"); }
  void TearDown() override {
    // The hook is set outside the fixture and its lambdas capture test locals by reference, so it
    // must not outlive the test that set it.
    assistant::set_text_file_check_hook(nullptr);
    fs::remove_all(root_);
  }
  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = root_ / "real" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path root_ = fs::temp_directory_path() / ("pelnix-picks-" + random_alphanumeric(8));
};

TEST_F(TextFiles, PicksAndTheirRefusals) {
  write("ok.txt", "h\u00e9llo\r\n\xEF\xBB\xBF");
  write("full.txt", std::string(assistant::kTextFileLimit, 'a'));
  write("over.txt", std::string(assistant::kTextFileLimit + 1, 'a'));
  // The explicit length 5 keeps the bytes after the NUL; the plain char pointer constructor would
  // stop at "ab".
  write("nul.txt", std::string("ab\0cd", 5));
  write("latin1.txt", "caf\xE9");
  write("empty.txt", "");
  write("na\xFFme.txt", "x");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  fs::create_symlink(root_ / "real" / "ok.txt", root_ / "real" / "link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo((root_ / "real" / "pipe").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string expected;  // "ok NAME BYTES" or the refusal
  };
  // Sizes are bytes, not characters: in ok.txt "h", two bytes for the accented letter, "llo", CR
  // LF and the three-byte mark make 11. A bad byte in a file name comes back as U+FFFD, while one
  // in the content is refused.
  const Case cases[] = {
      {root_ / "real" / "ok.txt", "ok ok.txt 11"},
      {root_ / "real" / "full.txt", "ok full.txt 32768"},
      {root_ / "real" / "empty.txt", "ok empty.txt 0"},
      {root_ / "real" / "na\xFFme.txt", "ok na\uFFFDme.txt 1"},
      {root_ / "real" / "over.txt", "Select a text file of up to 32 KiB"},
      {root_ / "real" / "nul.txt", "Select a UTF-8 text file of up to 32 KiB"},
      {root_ / "real" / "latin1.txt", "Select a UTF-8 text file"},
      {root_ / "linked" / "ok.txt", "Choose a file without symbolic links or junctions"},
      {root_ / "real" / "link.txt", "Choose a file without symbolic links or junctions"},
      {root_ / "real" / "pipe", "Choose a regular local file"},
      {root_ / "real", "Choose a regular local file"},
      {root_ / "real" / ".." / "real" / "ok.txt", "Choose a regular local file"},
      {"real/ok.txt", "Choose a regular local file"},
      {root_ / "real" / "missing.txt", "Could not inspect the selected file"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto picked = assistant::read_ai_text_file(c.path);
    std::string got = picked ? "ok " + picked->name + " " + std::to_string(picked->text.size())
                             : picked.error().message();
    EXPECT_EQ(got, c.expected) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << c.path;  // a FIFO never waits
  }
  EXPECT_EQ(assistant::read_ai_text_file(root_ / "real" / "ok.txt")->text,
            "h\u00e9llo\r\n\xEF\xBB\xBF");  // kept as read
}

TEST_F(TextFiles, ASwapAfterTheChecksIsCaught) {
  const fs::path picked = write("notes.txt", "mine");
  write("other.txt", "someone else's");
  // The rename puts a different regular file under the unchanged name, so looking at the path's
  // type again would not reveal the swap.
  assistant::set_text_file_check_hook([&] { fs::rename(root_ / "real" / "other.txt", picked); });
  EXPECT_EQ(assistant::read_ai_text_file(picked).error().message(),
            "The selected path changed. Choose the file again.");

  write("target.txt", "x");
  // Here the name turns into a link to a regular file, and the expected refusal is the one for a
  // failed open.
  assistant::set_text_file_check_hook([&] {
    fs::remove(picked);
    fs::create_symlink(root_ / "real" / "target.txt", picked);
  });
  EXPECT_EQ(assistant::read_ai_text_file(picked).error().message(),
            "Could not open the selected file for reading");
}

}  // namespace
}  // namespace pelnix::client
