// Staging what the user shares: the checks on the picked item, the folder walk and its limits,
// the stored archive as two independent readers see it, and nothing left behind on a failure.

#include "core/staging/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "core/records/attachment_check.hpp"
#include "core/util/random.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::client {
namespace {

namespace fs = std::filesystem;

// Taken from the records' own limit, so the size tests move with it; the expected messages spell
// it out as 256 MiB.
constexpr std::uint64_t kLimit = records::kMaxAttachmentSize;

// Returns what the command writes to its standard output; standard error is caught only if the
// command redirects it. The status is the one pclose gives, 0 for a normal exit with code 0.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// One entry as the Python check prints it. The date is the earliest a ZIP entry can hold and the
// same for each entry, so the archive does not depend on the files' own times. For a/x.txt with
// the content "inside" the size field is 6, followed by the digest of those six bytes.
std::string line(const std::string& name, std::string_view content) {
  return name + "|0|(1980, 1, 1, 0, 0, 0)|False|" + std::to_string(content.size()) + "|" +
         sha256_hex(content) + "\n";
}
// A folder's entry has no content: size 0 and the digest of nothing. The caller passes the name
// with its final slash.
std::string dir_line(const std::string& name) {
  return name + "|0|(1980, 1, 1, 0, 0, 0)|True|0|" + sha256_hex("") + "\n";
}

// Gives each test a directory tree of its own, with the items to share apart from the transfer
// directory, so that a listing of the latter shows all that staging left there. GoogleTest builds
// a new fixture for each test, and with it a new id and destination.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(transfers);
    fs::create_directories(items);
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before anything reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A file of `size` zero bytes that costs no disk until it is copied.
  static void sparse(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT returns from this helper only, which is why it returns void; the calling
    // test goes on.
    ASSERT_GE(fd, 0);
    // Extending an empty file this way leaves a hole that reads as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The destination is the same for each call in a test, so a test that stages again must remove
  // dest first.
  Result<records::Attachment> stage(const fs::path& source) {
    return staging::stage_attachment(source, dest, id);
  }
  // Names only, in no set order. Tests compare the list with nothing, or with the one staged file,
  // to catch temporary files left behind.
  std::vector<std::string> transfer_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(transfers))
      out.push_back(e.path().filename().string());
    return out;
  }
  // The archive as Python's zipfile reads it, checked by `unzip -t` as well.
  std::string zip_listing(const fs::path& archive) {
    int status = 0;
    std::string py = run(
        "python3 -B " + std::string(PELNIX_SOURCE_DIR_ZIP_CHECK) + " '" + archive.string() + "'",
        &status);
    EXPECT_EQ(status, 0) << py;
    // An empty archive makes unzip warn and exit with an error although the file is valid, so in
    // that case its message is checked and not its status.
    std::string unzip = run("unzip -t -qq '" + archive.string() + "' 2>&1", &status);
    if (py.empty())
      EXPECT_NE(unzip.find("empty"), std::string::npos)
          << unzip;  // unzip warns about an empty archive
    else
      EXPECT_EQ(status, 0) << unzip;
    return py;
  }

  // One shared folder: build fills it, and either error or the archive's listing says what must
  // come of it. An empty listing means that the expected one is worked out from the folder itself.
  struct FolderCase {
    std::string label;
    std::function<void(const fs::path&)> build;
    std::string error;    // empty: staged
    std::string listing;  // the archive as read back, when it is not the folder's own order
  };
  // Stages each folder in turn and checks either the error, with an empty transfer directory, or
  // the attachment and the archive read back. A failed ASSERT leaves this function and so skips
  // the remaining cases, while a failed EXPECT lets them run.
  void stage_folders(const std::vector<FolderCase>& cases) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      // The number keeps the cases apart while the folder itself is called Notes each time, since
      // the archive takes its name from it.
      const fs::path folder = items / std::to_string(n++) / "Notes";
      fs::create_directories(folder);
      c.build(folder);
      auto started = std::chrono::steady_clock::now();
      auto a = stage(folder);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
      if (!c.error.empty()) {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), c.error);
        EXPECT_TRUE(transfer_files().empty());
        fs::remove_all(folder);
        continue;
      }
      ASSERT_TRUE(a) << a.error().describe();
      EXPECT_EQ(a->name, "Notes.zip");
      EXPECT_EQ(a->kind, records::AttachmentKind::Folder);
      EXPECT_EQ(a->size, fs::file_size(dest));
      EXPECT_EQ(a->sha256, sha256_hex(read(dest)));
      // The expected listing: the walk's own order for the cases that give one, otherwise the
      // entries as the file system lists them, each folder's entry before its contents.
      std::string expected = c.listing;
      if (expected.empty()) {
        // Held in a std::function so that the lambda can call itself for sub-folders. It relies on
        // an unchanged directory being listed in the same order twice, once by the walk and once
        // here; the names are not sorted on either side.
        std::function<void(const fs::path&, const std::string&)> list =
            [&](const fs::path& d, const std::string& rel) {
              for (const auto& e : fs::directory_iterator(d)) {
                const std::string name = rel + e.path().filename().string();
                if (e.is_directory()) {
                  expected += dir_line(name + "/");
                  list(e.path(), name + "/");
                } else {
                  expected += line(name, read(e.path()));
                }
              }
            };
        list(folder, "");
      }
      EXPECT_EQ(zip_listing(dest), expected);
      // Must go before the next case, because a destination that exists is refused.
      fs::remove(dest);
      fs::remove_all(folder);
    }
  }

  // These members are initialised in the order they stand in, and each uses earlier ones: the root
  // first, then the folders in it, and the destination after the id it is named by.
  const fs::path root = fs::temp_directory_path() / ("pelnix-staging-" + random_alphanumeric(8));
  const fs::path transfers = root / "transfers";
  const fs::path items = root / "items";
  const Uuid id = Uuid::new_v4();
  const fs::path dest = transfers / ("upload-" + id.to_string() + ".part");
};

TEST_F(Staging, FileIsCopiedWithItsSizeAndDigest) {
  // The empty file is the edge case: size 0 and the digest of no bytes, and still a valid
  // attachment.
  for (std::string content : {std::string("hello, world\n"), std::string()}) {
    write(items / "report.pdf", content);
    auto a = stage(items / "report.pdf");
    ASSERT_TRUE(a) << a.error().describe();
    EXPECT_EQ(a->id, id);
    EXPECT_EQ(a->name, "report.pdf");
    EXPECT_EQ(a->kind, records::AttachmentKind::File);
    EXPECT_EQ(a->size, content.size());
    EXPECT_EQ(a->sha256, sha256_hex(content));
    EXPECT_TRUE(records::validate_attachment(*a));
    EXPECT_EQ(read(dest), content);
    EXPECT_EQ(transfer_files(), std::vector<std::string>{dest.filename().string()});
    // A staged file is never replaced.
    auto again = stage(items / "report.pdf");
    ASSERT_FALSE(again);
    EXPECT_EQ(transfer_files(), std::vector<std::string>{dest.filename().string()});
    fs::remove(dest);
  }
}

TEST_F(Staging, SizeLimitOfAFile) {
  sparse(items / "big.bin", kLimit);
  auto a = stage(items / "big.bin");
  ASSERT_TRUE(a) << a.error().describe();
  EXPECT_EQ(a->size, kLimit);
  fs::remove(dest);
  // The limit itself is allowed, as the file above shows, and one byte more is refused.
  sparse(items / "big.bin", kLimit + 1);
  auto b = stage(items / "big.bin");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Attachments can be up to 256 MiB");
  EXPECT_TRUE(transfer_files().empty());
}

TEST_F(Staging, PickedItemsThatAreRefused) {
  write(items / "plain.txt", "x");
  fs::create_symlink(items / "plain.txt", items / "link.txt");
  // CON is a device name on Windows and cannot name a file or folder there. The final dot of
  // "report." further down is refused for a like reason: Windows drops it.
  fs::create_directories(items / "CON");
  ASSERT_EQ(::mkfifo((items / "pipe").c_str(), 0600), 0);
  write(items / "bad\xff.txt", "x");
  write(items / "report.", "x");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (items / "sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding creates the socket's file, which gives the test a special file that cannot be opened
  // for reading.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path source;
    fs::path destination;
    std::string error;
  };
  // A path that is only a slash or ends in two dots has no name to give the attachment, and
  // /dev/zero would never come to an end if it were read. The last row has a good source, but its
  // destination names no directory.
  const std::vector<Case> cases = {
      {items / "missing", dest, "Could not read the selected item"},
      {items / "link.txt", dest, "Choose a file or folder that is not a link"},
      {items / "..", dest, "Choose a named file or folder"},
      {"/", dest, "Choose a named file or folder"},
      {items / "bad\xff.txt", dest, "Choose a named file or folder"},
      {items / "CON", dest, "The attachment needs a Windows-compatible filename"},
      {items / "report.", dest, "The attachment needs a Windows-compatible filename"},
      {items / "pipe", dest, "Could not read the selected item"},
      {items / "sock", dest, "Could not read the selected item"},
      {"/dev/zero", dest, "Could not read the selected item"},
      {items / "plain.txt", "upload.part", "Missing transfer directory"},
  };
  for (const auto& c : cases) {
    // The time limit is there for the FIFO: a plain open for reading waits until someone writes,
    // which nobody does here.
    auto started = std::chrono::steady_clock::now();
    auto a = staging::stage_attachment(c.source, c.destination, id);
    ASSERT_FALSE(a) << c.source;
    EXPECT_EQ(a.error().message(), c.error) << c.source;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.source;
    EXPECT_TRUE(transfer_files().empty()) << c.source;
  }
  ::close(sock);
  // A refused special file leaves nothing behind that stops the next staging.
  auto a = stage(items / "plain.txt");
  EXPECT_TRUE(a) << a.error().describe();
}

TEST_F(Staging, FolderArchives) {
  const std::string long_dir = std::string(200, 'd');
  // Four folders of 200 letters and a slash each make 4 * 201 = 804 bytes. With a file name of 220
  // the path is 1,024 bytes long, the most allowed, and with 221 it is 1,025. The depth is needed
  // because Linux file systems commonly limit a single name to 255 bytes.
  const std::string prefix =
      long_dir + "/" + long_dir + "/" + long_dir + "/" + long_dir + "/";  // 804 bytes
  // The sub-folder counts as an entry too: 4,095 files and "sub" make 4,096, which is accepted,
  // and one file more is refused. The shared folder itself is not counted.
  auto many = [](std::size_t files) {
    return [files](const fs::path& f) {
      fs::create_directories(f / "sub");
      for (std::size_t i = 0; i < files; ++i) write(f / ("f" + std::to_string(i)), "");
    };
  };
  const std::vector<FolderCase> cases = {
      {"empty", [](const fs::path&) {}, "", ""},
      {"nested empty folders", [](const fs::path& f) { fs::create_directories(f / "a" / "b"); }, "",
       dir_line("a/") + dir_line("a/b/")},
      {"files and folders",
       [](const fs::path& f) {
         write(f / "a" / "x.txt", "inside");
         write(f / "a" / "b" / "\u00e9t\u00e9.txt", "summer");
       },
       "", ""},
      {"accepted names",
       [](const fs::path& f) {
         // These look like refused names but are not: a zero does not make a reserved port name
         // here, a leading dot is allowed where a final one is not, and the leading space makes "
         // con" differ from the device name. The aux.c case below shows that an extension does not
         // free a reserved name.
         write(f / "com0.txt", "0");
         write(f / ".gitignore", "*");
         write(f / " con", "c");
       },
       "", ""},
      {"4,096 entries", many(4095), "", ""},
      {"4,097 entries", many(4096), "Folders can contain up to 4,096 entries", ""},
      {"path of 1,024 bytes",
       [&](const fs::path& f) { write(f / (prefix + std::string(220, 'p')), "deep"); }, "", ""},
      {"path of 1,025 bytes",
       [&](const fs::path& f) { write(f / (prefix + std::string(221, 'p')), "deep"); },
       "A path inside the folder is too long", ""},
      {"link inside",
       [](const fs::path& f) {
         write(f / "a" / "x", "x");
         fs::create_symlink("x", f / "a" / "y");
       },
       "Remove links and junctions before sharing a folder", ""},
      {"aux.c", [](const fs::path& f) { write(f / "aux.c", ""); },
       "Folder entries need Windows-compatible names", ""},
      {"final dot", [](const fs::path& f) { write(f / "report.", ""); },
       "Folder entries need Windows-compatible names", ""},
      {"colon", [](const fs::path& f) { write(f / "a:b", ""); },
       "Folder entries need Windows-compatible names", ""},
      {"not UTF-8", [](const fs::path& f) { write(f / "s" / "\xc3(", ""); },
       "Folder entries need Windows-compatible names", ""},
      {"FIFO inside",
       [](const fs::path& f) {
         fs::create_directories(f / "s");
         ASSERT_EQ(::mkfifo((f / "s" / "pipe").c_str(), 0600), 0);
       },
       "Could not read a folder entry", ""},
  };
  stage_folders(cases);
}

// The item is swapped between the first look at it and its opening: a link, another file or a
// FIFO in its place is refused, and nothing from outside the shared item is read.
TEST_F(Staging, ItemsSwappedBeforeTheyAreOpened) {
  // The system's text for a link met by an open that does not follow links; staging passes it on
  // for a picked file. It is copied because a later strerror call may reuse the buffer.
  const std::string loop_text = std::strerror(ELOOP);
  struct Case {
    std::string label;
    fs::path source;                            // relative to the case's folder
    std::string swapped;                        // the path the observer sees when it swaps
    std::function<void(const fs::path&)> swap;  // given the case's folder
    std::string error;
  };
  // The second case puts an ordinary, readable file in place of the picked one, so the type cannot
  // give it away and only its identity can. For a picked folder the error is that of a path that
  // is not a directory, since the link itself is not one. Inside a folder, the swaps give the
  // general message for entries.
  const std::vector<Case> cases = {
      {"picked file for a link", "report.txt", "report.txt",
       [](const fs::path& d) {
         fs::remove(d / "report.txt");
         fs::create_symlink(d / "outside" / "secret.txt", d / "report.txt");
       },
       loop_text},
      {"picked file for another file", "report.txt", "report.txt",
       [](const fs::path& d) { fs::rename(d / "outside" / "secret.txt", d / "report.txt"); },
       "Could not read the selected item"},
      {"picked folder for a link", "Notes", "Notes",
       [](const fs::path& d) {
         fs::remove_all(d / "Notes");
         fs::create_directory_symlink(d / "outside", d / "Notes");
       },
       std::strerror(ENOTDIR)},
      {"sub-folder for a link", "Notes", "a",
       [](const fs::path& d) {
         fs::remove_all(d / "Notes" / "a");
         fs::create_directory_symlink(d / "outside", d / "Notes" / "a");
       },
       "Could not read a folder entry"},
      {"folder entry for a FIFO", "Notes", "a/x.txt",
       [](const fs::path& d) {
         fs::remove(d / "Notes" / "a" / "x.txt");
         ASSERT_EQ(::mkfifo((d / "Notes" / "a" / "x.txt").c_str(), 0600), 0);
       },
       "Could not read a folder entry"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, since the swap damages the one it works on.
    const fs::path d = items / ("swap" + std::to_string(n++));
    write(d / "report.txt", "mine");
    write(d / "Notes" / "a" / "x.txt", "inside");
    write(d / "outside" / "secret.txt", "secret");
    const fs::path source = d / c.source;
    bool swapped = false;
    staging::set_staging_open_observer([&](const std::string& path) {
      // The observer sees the picked item by its full path, and what is inside a folder by its
      // path relative to that folder. So the case that swaps Notes itself waits for the whole
      // path, and the one for the FIFO waits for a/x.txt.
      const std::string expected = c.source == c.swapped ? source.string() : c.swapped;
      if (path != expected || swapped) return;
      // Set before the swap runs, so that it happens once however often the path is seen.
      swapped = true;
      c.swap(d);
    });
    auto started = std::chrono::steady_clock::now();
    auto a = stage(source);
    // The observer holds references to this round's variables and must be taken away before they
    // go out of scope.
    staging::set_staging_open_observer({});
    // Without this check a refusal for some other reason, before the swap took place, would pass
    // for the one under test.
    EXPECT_TRUE(swapped);
    if (a) {
      // Recorded without leaving the loop, so that the staged file can be removed and the next
      // case starts from an empty directory.
      ADD_FAILURE() << "staged";
      fs::remove(dest);
      continue;
    }
    EXPECT_EQ(a.error().message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(transfer_files().empty());
  }
}

// A file system mounted inside the shared folder is a way out of it: refused like a link. The
// mount lives in a mount namespace of a child process of its own, so nothing outside sees it.
TEST_F(Staging, MountPointInsideAFolder) {
  write(items / "Notes" / "a.txt", "a");
  fs::create_directories(items / "Notes" / "mounted");
  int pipe_fds[2];
  // The child sends its result through this pipe, because a check that fails in a forked process
  // is not seen by the test in the parent.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    // The new namespace still shares mount events with the old one until its mounts are made
    // private, so that step must come before the tmpfs is mounted. Unsharing needs privileges that
    // a test run may lack, and any failure here is sent back as a reason to skip.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (items / "Notes" / "mounted").c_str(), "tmpfs", 0, "size=1m") != 0) {
      answer = "skip: " + std::string(std::strerror(errno));
    } else {
      std::ofstream((items / "Notes" / "mounted" / "b.txt").string()) << "b";
      auto a = stage(items / "Notes");
      answer = a ? "staged" : a.error().message();
    }
    // The child then leaves through _exit, which runs no destructors and no exit handlers, so it
    // neither tears down the fixture nor removes the files that the parent still uses.
    [[maybe_unused]] auto n = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[256];
  // The read returns 0 only when no write end is open any more, which is why the parent closed its
  // own copy first. By then the child has written its answer or died.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (answer.starts_with("skip: ")) GTEST_SKIP() << "no mount namespace here (" << answer << ")";
  EXPECT_EQ(answer, "Remove links and junctions before sharing a folder");
  EXPECT_TRUE(transfer_files().empty());
}

TEST_F(Staging, FolderContentLimit) {
  // A file of exactly 256 MiB can be shared by itself but not in a folder, because the archive's
  // own headers add to it. In the second case each file is far below the limit, and only the sum,
  // 268,435,457 bytes, is one byte past it.
  const std::vector<FolderCase> cases = {
      {"content of 256 MiB", [](const fs::path& f) { sparse(f / "big.bin", kLimit); },
       "Attachments can be up to 256 MiB", ""},
      {"content past 256 MiB",
       [](const fs::path& f) {
         sparse(f / "a.bin", kLimit / 2);
         sparse(f / "b.bin", kLimit / 2 + 1);
       },
       "Attachments can be up to 256 MiB", ""},
  };
  stage_folders(cases);
}

TEST_F(Staging, PastedImages) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string ext;  // empty: refused
  };
  // The s suffix keeps the zero bytes inside the RIFF strings, where a plain literal would end at
  // the first. Each format is tried at its shortest accepted form and most also just short of it:
  // PNG needs all eight bytes of its signature, and WebP twelve, of which the four length bytes in
  // the middle may hold anything, as zeros do here.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1a\nrest"s, "png"},
      {"\x89PNG\r\n\x1a"s, ""},
      {"\xff\xd8\xff"s, "jpg"},
      {"GIF87a"s, "gif"},
      {"GIF89a..."s, "gif"},
      {"GIF88a"s, ""},
      {"RIFF\0\0\0\0WEBPVP8"s, "webp"},
      {"RIFF\0\0\0\0WEB"s, ""},
      {"RIFF\0\0\0\0WEBP"s, "webp"},
      {"BM"s, "bmp"},
      {"B"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases) {
    // The span only refers to the case's string, zero bytes included, since the size is passed
    // along.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    auto a = staging::stage_pasted_image(bytes, dest, id);
    if (c.ext.empty()) {
      ASSERT_FALSE(a) << c.bytes;
      EXPECT_EQ(a.error().message(), "Paste a PNG, JPEG, GIF, WebP or BMP image");
      EXPECT_TRUE(transfer_files().empty());
      continue;
    }
    ASSERT_TRUE(a) << c.bytes << ": " << a.error().describe();
    // The name is made up from the first eight characters of the id and the extension found in the
    // bytes, as a pasted image brings no name of its own.
    EXPECT_EQ(a->name, "Pasted image " + id.to_string().substr(0, 8) + "." + c.ext);
    EXPECT_EQ(a->size, c.bytes.size());
    EXPECT_EQ(a->sha256, sha256_hex(c.bytes));
    EXPECT_EQ(read(dest), c.bytes);
    fs::remove(dest);
  }
  // No bytes and a destination without a directory, so two things are wrong at once; only the
  // refusal is checked, not which message it gives.
  auto orphan = staging::stage_pasted_image(std::span<const std::uint8_t>(), "x.part", id);
  EXPECT_FALSE(orphan);
}

}  // namespace
}  // namespace pelnix::client
