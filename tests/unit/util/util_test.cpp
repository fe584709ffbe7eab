/*
 * Tests the utility helpers against real results: digests, random text, cleared memory, and files
 * on disk. The file tests work inside a TempDir, which creates its own folder and deletes it with
 * everything in it when the test scope ends. They call the helper, then list the folder or read
 * permission bits back with stat or lstat, so that leftovers and wrong modes show up as well as
 * wrong content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/util/atomic_file.hpp"
#include "core/util/hex.hpp"
#include "core/util/private_files.hpp"
#include "core/util/random.hpp"
#include "core/util/secure_zero.hpp"
#include "core/util/sha256.hpp"
#include "core/util/uuid.hpp"

namespace fs = std::filesystem;

namespace pelnix {
namespace {

class TempDir {
 public:
  // The random suffix keeps test runs that share the system's temporary folder out of each other's
  // files.
  TempDir() : path_(fs::temp_directory_path() / ("pelnix-util-" + random_alphanumeric(10))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so sorting is what makes the result comparable
  // with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Uuid, VersionFourTextForm) {
  // The literal 4 is the version digit, and [89ab] covers the four hex digits whose top two bits
  // are 10, the variant marking.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid id = Uuid::new_v4();
    std::string text = id.to_string();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    std::string simple = text;
    std::erase(simple, '-');
    EXPECT_EQ(id.to_simple(), simple);
    seen.insert(text);
  }
  // A set drops duplicates, so one repeated id among the 200 would make this count fall short.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(Uuid{}.is_nil());
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();

  // Streaming in uneven pieces gives the same digest, and finish() leaves the hasher reusable.
  Sha256 h;
  std::string text(1000, 'a');
  h.update(std::string_view(text).substr(0, 3));
  h.update(std::string_view(text).substr(3, 600));
  // The pieces are 3, 600 and 397 bytes. SHA-256 works on 64-byte blocks, so neither cut falls on
  // a block boundary and partial blocks must be carried between updates.
  h.update(std::string_view(text).substr(603));
  auto first = h.finish();
  // Any state left over from the 1000 bytes would make this digest differ from the plain "abc"
  // case.
  h.update("abc");
  auto second = h.finish();
  EXPECT_EQ(to_hex(first), cases[2].hex);
  EXPECT_EQ(to_hex(second), cases[1].hex);
}

TEST(Random, AlphanumericLengthAndAlphabet) {
  std::string s = random_alphanumeric(5000);
  ASSERT_EQ(s.size(), 5000u);
  std::set<char> distinct(s.begin(), s.end());
  // isalnum is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char c : distinct) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(distinct.size(), 62u);  // 5000 draws over 62 symbols leave none out in practice
  EXPECT_EQ(random_alphanumeric(0), "");
}

TEST(SecureZero, ClearsWholeAllocation) {
  std::string secret = "token-value-that-is-long-enough-to-live-on-the-heap";
  secret.reserve(200);
  const char* data = secret.data();
  std::size_t cap = secret.capacity();
  secure_clear(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), data);  // clear() keeps the allocation, so we can inspect it
  // The loop runs to the capacity taken before clearing, because the size is now zero and the
  // reserved tail has to be wiped too.
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(data[i], '\0') << i;
}

TEST(AtomicFile, WriteReplaceAndRead) {
  TempDir dir;
  fs::path target = dir.path() / "preferences.json";

  auto missing = read_file_if_exists(target);
  ASSERT_TRUE(missing);
  // Two layers are checked: the Result succeeds because a missing file is not an error, while the
  // optional inside it is empty.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(write_file_atomic(target, std::string("first")));
  ASSERT_TRUE(write_file_atomic(target, std::string("second, longer")));
  auto back = read_file_if_exists(target);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, "second, longer");
  // The target being the only name left shows that neither write left its temporary file behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preferences.json"});

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailedReplaceLeavesTargetAndNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "occupied";
  fs::create_directories(target / "child");  // a non-empty directory cannot be renamed over

  auto r = write_file_atomic(target, std::string("data"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("could not replace"), std::string::npos);
  // The temporary must be gone after a failed replace as well, leaving just the original
  // directory.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});

  auto unreadable = read_file_if_exists(target);  // a directory is not "nothing stored"
  EXPECT_FALSE(unreadable);
}

TEST(AtomicFile, TemporaryNamePattern) {
  TempDir dir;
  fs::path missing_dir = dir.path() / "absent" / "file";
  auto r = write_file_atomic(missing_dir, std::string("x"));
  ASSERT_FALSE(r);
  // The message names the temporary file, which shows it is created beside the target. A rename is
  // atomic only within one filesystem, so the two have to share a folder.
  EXPECT_TRUE(std::regex_search(r.error().message(), std::regex("/absent/\\.tmp[A-Za-z0-9]{6}:")))
      << r.error().message();
}

}  // namespace
}  // namespace pelnix

namespace pelnix {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports on a link itself rather than what it points to. The failure value lies outside
  // the 07777 mask, so a missing path can never match an expected mode.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// Whatever the umask, what the data directory holds is the user's alone; what an earlier
// version left open is narrowed without touching the owner's rights, links or subfolders.
TEST(PrivateFiles, FoldersAndFilesAreOwnerOnly) {
  TempDir tmp;
  // With this umask, ordinary creation would give folders 0755 and files 0644, so the owner-only
  // modes below must come from the functions under test.
  const mode_t old_umask = ::umask(022);
  const fs::path dir = tmp.path() / "data" / "profiles";
  const fs::path outside = tmp.path() / "outside.txt";
  std::ofstream(outside) << "x";
  ::chmod(outside.c_str(), 0644);

  // The returned value is true on failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(make_private_folder(dir));
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);  // missing parents too
  EXPECT_EQ(mode_of(dir), 0700u);

  struct Entry {
    const char* name;
    enum { File, Folder, Link } kind;
    // For files, after is before with the group and other bits removed: 0755 becomes 0700 and 0444
    // becomes 0400, with no owner right added. The subfolder keeps its mode. The link's before
    // value is not used.
    unsigned before, after;
  };
  const Entry entries[] = {
      {"chat.sqlite3", Entry::File, 0644, 0600},
      {"preferences.json", Entry::File, 0640, 0600},
      {"already.lock", Entry::File, 0600, 0600},
      {"script", Entry::File, 0755, 0700},
      {"read-only", Entry::File, 0444, 0400},
      {"sub", Entry::Folder, 0755, 0755},
      {"link", Entry::Link, 0, 0777},
  };
  for (const Entry& e : entries) {
    const fs::path p = dir / e.name;
    if (e.kind == Entry::File) std::ofstream(p) << "content";
    if (e.kind == Entry::Folder) fs::create_directory(p);
    if (e.kind == Entry::Link) fs::create_symlink(outside, p);
    // chmod follows links, so applying it to the link entry would change the mode of the outside
    // file.
    if (e.kind != Entry::Link) ::chmod(p.c_str(), e.before);
  }
  ::chmod(dir.c_str(), 0755);
  // The folder already exists and was just opened to 0755, so this call tests narrowing rather
  // than creation, for the folder and the files directly in it.
  ASSERT_FALSE(make_private_folder(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const Entry& e : entries) EXPECT_EQ(mode_of(dir / e.name), e.after) << e.name;
  EXPECT_EQ(mode_of(outside), 0644u);  // not through the link

  // A file: created owner-only, or narrowed with its content kept.
  ASSERT_FALSE(make_private_file(dir / "new.sqlite3"));
  EXPECT_EQ(mode_of(dir / "new.sqlite3"), 0600u);
  ::chmod((dir / "chat.sqlite3").c_str(), 0664);
  ASSERT_FALSE(make_private_file(dir / "chat.sqlite3"));
  EXPECT_EQ(mode_of(dir / "chat.sqlite3"), 0600u);
  std::string content;
  std::ifstream(dir / "chat.sqlite3") >> content;
  EXPECT_EQ(content, "content");

  EXPECT_TRUE(make_private_folder(dir / "chat.sqlite3"));  // a file is no folder
  ::umask(old_umask);
}

}  // namespace
}  // namespace pelnix
