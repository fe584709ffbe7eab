// Publishing a finished download: verified while copied, moved into place without ever
// replacing a file, and no temporary file left behind whatever happens.

#include "core/transfer/publish_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/util/random.hpp"
#include "core/util/sha256.hpp"
#include "core/util/without_replacing.hpp"

namespace pelnix::client {
namespace {

namespace fs = std::filesystem;

class Publish : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(saves); }
  void TearDown() override {
    std::error_code ec;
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
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(saves)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root = fs::temp_directory_path() / ("pelnix-publish-" + random_alphanumeric(8));
  fs::path saves = root / "saves";
  fs::path partial = root / "download.part";
  Uuid id = Uuid::new_v4();
};

TEST_F(Publish, Outcomes) {
  const std::string data(300'000, 'x');  // more than two copy buffers
  struct Case {
    const char* name;
    std::string partial;
    std::string expected_digest;
    std::optional<std::string> existing;  // already at the destination
    Result<bool> outcome;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"verified", data, sha256_hex(data), std::nullopt, true, {"file.bin"}},
      {"empty", "", sha256_hex(""), std::nullopt, true, {"file.bin"}},
      {"digest differs", data, sha256_hex("other"), std::nullopt, false, {}},
      {"a byte altered in the last block",
       data.substr(0, data.size() - 1) + "y",
       sha256_hex(data),
       std::nullopt,
       false,
       {}},
      {"a byte short", data.substr(0, data.size() - 1), sha256_hex(data), std::nullopt, false, {}},
      {"a file is there",
       data,
       sha256_hex(data),
       "mine",
       fail("Could not publish the download. Choose an unused filename."),
       {"file.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(saves);
    fs::create_directories(saves);
    write(partial, c.partial);
    if (c.existing) write(saves / "file.bin", *c.existing);
    Result<bool> r = transfer::publish_download(saves / "file.bin", partial, c.expected_digest, id);
    ASSERT_EQ(r.has_value(), c.outcome.has_value()) << (r ? "" : r.error().describe());
    if (r)
      EXPECT_EQ(*r, *c.outcome);
    else
      EXPECT_EQ(r.error().message(), c.outcome.error().message());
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
  auto no_folder = transfer::publish_download("file.bin", partial, sha256_hex("abc"), id);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "Choose a save folder");

  auto missing =
      transfer::publish_download(root / "nowhere" / "file.bin", partial, sha256_hex("abc"), id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Could not write to the save folder");

  fs::remove(partial);
  auto no_partial = transfer::publish_download(saves / "file.bin", partial, sha256_hex("abc"), id);
  ASSERT_FALSE(no_partial);
  EXPECT_EQ(no_partial.error().message(), std::strerror(ENOENT));
  EXPECT_TRUE(names().empty());
}

// The copy lives in the user's folder: while it is written (here, while the partial file is a
// pipe that has not been opened for writing yet) it is owner-only and named for its transfer, so
// that one a kill leaves behind is neither readable by others nor mistaken for anyone else's.
// Under its final name it has a new file's usual rights.
TEST_F(Publish, TheCopyIsOwnerOnlyAndNamedForItsTransferUntilItIsPublished) {
  const mode_t old_umask = ::umask(022);
  ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0) << std::strerror(errno);
  auto published = std::async(std::launch::async, [&] {
    return transfer::publish_download(saves / "file.bin", partial, sha256_hex("abc"), id);
  });
  // The pipe opens for writing once the publication has opened it for reading, after the copy.
  int writer = -1;
  for (int i = 0; i < 3000 && (writer = ::open(partial.c_str(), O_WRONLY | O_NONBLOCK)) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(writer, 0);
  const fs::path copy = transfer::publish_copy_path(saves / "file.bin", id);
  EXPECT_EQ(copy.filename(), ".pelnix-download-" + id.to_string() + ".tmp");
  EXPECT_EQ(names(), std::vector<std::string>{copy.filename().string()});
  struct stat st {};
  EXPECT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::write(writer, "abc", 3), 3);
  ::close(writer);

  Result<bool> r = published.get();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
  EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
  ASSERT_EQ(::stat((saves / "file.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old_umask);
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
  ASSERT_TRUE(link_without_replacing(saves / "a", saves / "c"));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(read(saves / "c"), "new");
}

}  // namespace
}  // namespace pelnix::client
