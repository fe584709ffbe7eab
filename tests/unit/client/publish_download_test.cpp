// Publishing a finished download: verified while copied, moved into place without ever
// replacing a file, and no temporary file left behind whatever happens.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/client/transfer/publish_download.hpp"
#include "core/util/random.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::client {
namespace {

namespace fs = std::filesystem;

class Publish : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(saves); }
  void TearDown() override {
    std::error_code ec;
    // Restores the owner's rights first, since a folder without write permission cannot be
    // emptied; the error_code overloads report failures without throwing.
    fs::permissions(saves, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Lists everything in the save folder, so a leftover temporary file shows up as an extra name.
  // Sorted because directory_iterator gives no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(saves)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are initialised in declaration order, so root must stay above the two paths built from
  // it.
  fs::path root = fs::temp_directory_path() / ("pelnix-publish-" + random_alphanumeric(8));
  fs::path saves = root / "saves";
  // Kept outside saves, so names() does not count it.
  fs::path partial = root / "download.part";
};

TEST_F(Publish, Outcomes) {
  const std::string data(300'000, 'x');  // more than two copy buffers
  struct Case {
    const char* name;
    std::string partial;
    std::string expected_digest;
    std::optional<std::string> existing;  // already at the destination
    // Three results are told apart: true for published, false for a digest that does not match,
    // and an error when the name is already in use.
    Result<bool> outcome;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"verified", data, sha256_hex(data), std::nullopt, true, {"file.bin"}},
      {"empty", "", sha256_hex(""), std::nullopt, true, {"file.bin"}},
      {"digest differs", data, sha256_hex("other"), std::nullopt, false, {}},
      {"a file is there", data, sha256_hex(data), "mine",
       fail("Could not publish the download. Choose an unused filename."), {"file.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean folder per row, or the file.bin of one row would block the next.
    fs::remove_all(saves);
    fs::create_directories(saves);
    write(partial, c.partial);
    if (c.existing) write(saves / "file.bin", *c.existing);
    Result<bool> r = publish_download(saves / "file.bin", partial, c.expected_digest);
    ASSERT_EQ(r.has_value(), c.outcome.has_value()) << (r ? "" : r.error().describe());
    if (r)
      EXPECT_EQ(*r, *c.outcome);
    else
      EXPECT_EQ(r.error().message(), c.outcome.error().message());
    // On a digest mismatch the list is empty: neither file.bin nor a partly copied file may
    // remain.
    EXPECT_EQ(names(), c.left);
    if (c.existing) {
      EXPECT_EQ(read(saves / "file.bin"), *c.existing);
    }
    if (r && *r) {
      EXPECT_EQ(read(saves / "file.bin"), c.partial);
    }
    EXPECT_EQ(read(partial), c.partial);  // never changed here
  }
}

TEST_F(Publish, FolderFailures) {
  write(partial, "abc");
  // A bare filename names no parent folder and is refused instead of landing in the working
  // directory.
  auto no_folder = publish_download("file.bin", partial, sha256_hex("abc"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "Choose a save folder");

  auto missing = publish_download(root / "nowhere" / "file.bin", partial, sha256_hex("abc"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Could not write to the save folder");

  // The save folder exists this time, so the failure comes from the absent source, with the plain
  // ENOENT text, and nothing may be left in saves.
  fs::remove(partial);
  auto no_partial = publish_download(saves / "file.bin", partial, sha256_hex("abc"));
  ASSERT_FALSE(no_partial);
  EXPECT_EQ(no_partial.error().message(), std::strerror(ENOENT));
  EXPECT_TRUE(names().empty());
}

// The fallback for file systems without a rename that refuses to replace.
TEST_F(Publish, TheLinkFallbackNeverReplacesEither) {
  write(saves / "a", "new");
  write(saves / "b", "old");
  auto taken = link_without_replacing(saves / "a", saves / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), std::strerror(EEXIST));
  EXPECT_EQ(read(saves / "b"), "old");
  EXPECT_EQ(read(saves / "a"), "new");
  // On success the old name is gone as well: "a" becomes "c" and "b" stays, so the call acts as a
  // move.
  ASSERT_TRUE(link_without_replacing(saves / "a", saves / "c"));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(read(saves / "c"), "new");
}

}  // namespace
}  // namespace pelnix::client
