/*
 * Turns a picked file, a picked folder or pasted image bytes into one file at the destination path
 * and returns its name, size and SHA-256. Both entry points fill a temporary file in the
 * destination's folder and move it to its final name last, so a failure on the way leaves nothing
 * under that name. A file is copied as it is, while a folder is walked recursively into a zip
 * archive. Attributes are read before an item is opened and compared again on the open descriptor,
 * so an item swapped in between is refused. Size limits are enforced during the copy by asking for
 * one byte more than is allowed.
 */
#include "core/staging/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/json/reader.hpp"
#include "core/records/attachment_check.hpp"
#include "core/staging/zip_writer.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/fd.hpp"
#include "core/util/hex.hpp"
#include "core/util/sha256.hpp"
#include "core/util/without_replacing.hpp"

namespace pelnix::staging {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashBuffer = std::size_t{128} * 1024;
constexpr std::size_t kCopyBuffer = std::size_t{256} * 1024;

const char* const kTooLarge = "Attachments can be up to 256 MiB";
const char* const kUnreadableItem = "Could not read the selected item";
const char* const kUnreadableEntry = "Could not read a folder entry";
const char* const kLinkInside = "Remove links and junctions before sharing a folder";

// O_NONBLOCK so that nothing but a regular file or a folder can make the open wait (a FIFO
// without a writer would block forever); O_NOFOLLOW so that a link swapped in after the first
// look is refused rather than followed.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

#ifdef PELNIX_TEST_SEAMS
std::function<void(const std::string&)>& open_observer() {
  static std::function<void(const std::string&)> observer;
  return observer;
}
#endif

// Runs between the reading of an item's attributes and its opening, the gap that open_checked
// guards, so an observer can change the item at just that moment.
void before_open([[maybe_unused]] const std::string& path) {
#ifdef PELNIX_TEST_SEAMS
  if (open_observer()) open_observer()(path);
#endif
}

// Device and inode together name an item. The type is compared as well, because the inode number
// of a deleted item can be given to a new one of another kind.
bool same_item(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Opens the entry `name` of `dir` (AT_FDCWD for a path) and makes sure it is still the item
// whose attributes were read: -1 with errno for a failed open, -2 for a different item.
int open_checked(int dir, const char* name, const struct stat& expected) {
  // With O_DIRECTORY, a folder that was replaced by something else already fails at the open, as
  // -1.
  const int flags = kOpenFlags | (S_ISDIR(expected.st_mode) ? O_DIRECTORY : 0);
  Fd fd(::openat(dir, name, flags));
  if (fd.get() < 0) return -1;
  struct stat now {};
  // fstat asks about the descriptor, not the name, so the answer holds for what was really opened,
  // whatever happens to the path meanwhile.
  if (::fstat(fd.get(), &now) != 0 || !same_item(now, expected)) return -2;
  return fd.release();
}

// The temporary file beside the destination, removed unless it was moved onto its final name.
class Staged {
 public:
  static Result<Staged> create(const fs::path& folder) {
    TempFile t = PELNIX_TRY(create_temp_file(folder, 0600));
    return Staged(Fd(t.fd), std::move(t.path));
  }
  Staged(Staged&&) = default;
  ~Staged() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // If the move fails, path_ stays set and the destructor still removes the temporary file. Once
  // it succeeds, the old name is no longer ours, and clearing path_ keeps the destructor from
  // unlinking it.
  Result<> move_to(const fs::path& destination) {
    PELNIX_TRY(move_without_replacing(path_, destination));
    path_.clear();
    return {};
  }

 private:
  Staged(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  fs::path path_;
};

// Copies at most `limit` bytes; returns how many were copied.
Result<std::uint64_t> copy_bounded(int from, int to, std::uint64_t limit) {
  std::uint64_t copied = 0;
  // The kernel copies without the data passing through us where it can.
  while (copied < limit) {
    // Null offsets make the call use and advance both descriptors' own positions, so each round
    // continues where the last one ended.
    ssize_t n =
        ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(limit - copied), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean that the kernel cannot copy between this pair of files. They lead to the
      // plain loop below only while nothing has been copied; later, any error but EINTR ends the
      // copy.
      if (copied == 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        break;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) return copied;
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied >= limit) return copied;
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  while (copied < limit) {
    // Never asks for more than is left of the limit: with a limit of 300,000 and full reads, the
    // first round takes 262,144 bytes and the second 37,856.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    ssize_t n = read_some(from, buffer.data(), want);
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) break;
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n)))
      return std::unexpected(system_error(errno));
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Writes a folder tree into one zip archive. walk() and add() call each other for each subfolder,
// and entries_ and budget_ are shared by all levels, so both limits hold for the whole tree and
// not for each folder.
class FolderArchive {
 public:
  FolderArchive(int archive, dev_t device) : zip_(archive), device_(device) {}

  // Adds everything below the open folder `dir`, whose entries are named `prefix` + name.
  Result<> walk(DIR* dir, const std::string& prefix) {
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) return fail(kUnreadableEntry);
        return {};
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      // Tested before counting, so exactly kMaxFolderEntries entries pass and the next one fails.
      // Subfolders count like files.
      if (entries_ == kMaxFolderEntries) return fail("Folders can contain up to 4,096 entries");
      ++entries_;
      // d_name is valid only until the next readdir on the same stream. The recursion reads
      // subfolders through streams of their own, so it stays intact during this call.
      PELNIX_TRY(add(dir, d->d_name, prefix));
    }
  }

  Result<> finish() { return zip_.finish(); }

 private:
  Result<> add(DIR* dir, const char* name, const std::string& prefix) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(system_error(errno));
    // Another device is a mount point: the walk would leave the shared folder through it.
    if (S_ISLNK(st.st_mode) || st.st_dev != device_) return fail(kLinkInside);
    // Checking the one name is enough, as each folder name in `prefix` passed here on the way
    // down.
    if (!json::valid_utf8(name) || !records::check_windows_name(name))
      return fail("Folder entries need Windows-compatible names");
    const std::string path = prefix + name;
    if (path.size() > kMaxFolderPathBytes) return fail("A path inside the folder is too long");
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(kUnreadableEntry);

    before_open(path);
    int opened = open_checked(::dirfd(dir), name, st);
    if (S_ISDIR(st.st_mode)) {
      PELNIX_TRY(zip_.add_directory(path + "/"));
      if (opened < 0) return fail(kUnreadableEntry);
      // On success the stream owns the descriptor and closes it; on failure it is still ours to
      // close.
      Dir sub(::fdopendir(opened));
      if (!sub) {
        ::close(opened);
        return fail(kUnreadableEntry);
      }
      // Each level adds at least two bytes to the path, a letter and a slash, so
      // kMaxFolderPathBytes also bounds the depth of the recursion.
      return walk(sub.get(), path + "/");
    }
    // Only -1 comes with an errno worth reporting; -2 means a different item and gets the fixed
    // message.
    if (opened == -1) return std::unexpected(system_error(errno));
    if (opened < 0) return fail(kUnreadableEntry);
    Fd file(opened);
    // With 100 bytes allowed in all, files of 60 and 40 leave a budget of 0. An empty file still
    // passes then, but a file with one byte or more reports 1, which exceeds 0 and is refused.
    const std::uint64_t copied = PELNIX_TRY(zip_.add_file(path, file.get(), budget_ + 1));
    if (copied > budget_) return fail(kTooLarge);
    budget_ -= copied;
    return {};
  }

  ZipWriter zip_;
  dev_t device_;
  std::size_t entries_ = 0;
  std::uint64_t budget_ = records::kMaxAttachmentSize;
};

// The last component of `source` as the name the receivers see, or nothing when the path has
// none or it is not UTF-8.
std::optional<std::string> item_name(const fs::path& source) {
  // A trailing slash would make filename() empty: "photos/" is cut to "photos" first. A lone "/"
  // is kept and ends up refused.
  std::string s = source.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string name = fs::path(s).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/" || !json::valid_utf8(name))
    return std::nullopt;
  return name;
}

// Flushes, sizes, hashes and moves the filled temporary file into place.
Result<records::Attachment> complete(Staged& staged, const fs::path& destination,
                                     records::Attachment a) {
  // The data is flushed before the move, so the final name is not given to contents that the disk
  // has yet to accept.
  if (::fsync(staged.fd()) != 0) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(staged.fd(), &st) != 0) return std::unexpected(system_error(errno));
  // Needed for folders even after the budget check, since zip headers and entry names add bytes
  // that the budget does not count.
  if (static_cast<std::uint64_t>(st.st_size) > records::kMaxAttachmentSize) return fail(kTooLarge);
  a.size = static_cast<std::uint64_t>(st.st_size);
  // The writing descriptor stands at the end of the data; a second one starts at the beginning.
  // sha256_hex_of takes it over.
  int again = ::open(staged.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (again < 0) return std::unexpected(system_error(errno));
  a.sha256 = PELNIX_TRY(sha256_hex_of(again));
  PELNIX_TRY(staged.move_to(destination));
  return a;
}

// Refuses a bare "a.bin", which has no parent, and "dir/", which has no file name. The folder
// itself is not created here.
Result<fs::path> transfer_folder(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  if (folder.empty() || destination.filename().empty()) return fail("Missing transfer directory");
  return folder;
}

}  // namespace

#ifdef PELNIX_TEST_SEAMS
void set_staging_open_observer(std::function<void(const std::string&)> observer) {
  open_observer() = std::move(observer);
}
#endif

// Takes over `fd` and hashes from its current position to the end, so the caller passes a freshly
// opened one.
Result<std::string> sha256_hex_of(int fd) {
  Fd file(fd);
  std::vector<std::uint8_t> buffer(kHashBuffer);
  Sha256 hash;
  for (;;) {
    ssize_t n = read_some(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return to_hex(hash.finish());
}

Result<records::Attachment> stage_attachment(const fs::path& source, const fs::path& destination,
                                             const Uuid& id) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(kUnreadableItem);
  if (S_ISLNK(st.st_mode)) return fail("Choose a file or folder that is not a link");
  std::optional<std::string> name = item_name(source);
  if (!name) return fail("Choose a named file or folder");
  const bool folder = S_ISDIR(st.st_mode);
  // Size and hash are placeholders until complete() fills them in. The name is checked below with
  // its suffix, as "photos.zip" for a folder "photos".
  records::Attachment a{id,
                        folder ? *name + ".zip" : *name,
                        folder ? records::AttachmentKind::Folder : records::AttachmentKind::File,
                        0,
                        {}};
  if (!records::check_windows_name(a.name)) return fail(std::string(records::kWindowsNameNeeded));
  // FIFOs, devices and sockets are never opened: reading one could wait forever or never end.
  if (!folder && !S_ISREG(st.st_mode)) return fail(kUnreadableItem);

  const fs::path dir = PELNIX_TRY(transfer_folder(destination));
  // From here on, every early return removes the temporary file through the destructor of
  // `staged`.
  Staged staged = PELNIX_TRY(Staged::create(dir));
  before_open(source.native());
  int opened = open_checked(AT_FDCWD, source.c_str(), st);
  if (opened == -1) return std::unexpected(system_error(errno));
  if (opened < 0) return fail(kUnreadableItem);
  if (folder) {
    Dir top(::fdopendir(opened));
    if (!top) {
      ::close(opened);
      return std::unexpected(system_error(errno));
    }
    FolderArchive archive(staged.fd(), st.st_dev);
    // The empty prefix keeps the folder's own name out of the archive: entries read "img/a.png",
    // not "photos/img/a.png". finish() must come after the walk, as a zip's directory lists all
    // the entries before it.
    PELNIX_TRY(archive.walk(top.get(), ""));
    PELNIX_TRY(archive.finish());
  } else {
    Fd file(opened);
    // With a maximum of 100 the limit is 101: a file of 100 bytes returns 100 and passes, while
    // one of 5,000 stops at 101 and is refused without being read further.
    const std::uint64_t copied =
        PELNIX_TRY(copy_bounded(file.get(), staged.fd(), records::kMaxAttachmentSize + 1));
    if (copied > records::kMaxAttachmentSize) return fail(kTooLarge);
  }
  return complete(staged, destination, std::move(a));
}

Result<records::Attachment> stage_pasted_image(std::span<const std::uint8_t> bytes,
                                               const fs::path& destination, const Uuid& id) {
  // The length test comes first, so short or empty input simply does not match. The cast matters
  // where char is signed: "\x89" would be -119 there and never equal the byte 137.
  auto starts = [&](std::size_t at, std::string_view sig) {
    return bytes.size() >= at + sig.size() &&
           std::equal(sig.begin(), sig.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
  };
  // Only the leading bytes decide the type; the image is not decoded. RIFF also begins other
  // formats, so WebP needs its tag at offset 8 too, past the four size bytes.
  std::string_view ext;
  if (starts(0, "\x89PNG\r\n\x1a\n"))
    ext = "png";
  else if (starts(0, "\xff\xd8\xff"))
    ext = "jpg";
  else if (starts(0, "GIF87a") || starts(0, "GIF89a"))
    ext = "gif";
  else if (bytes.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP"))
    ext = "webp";
  else if (starts(0, "BM"))
    ext = "bmp";
  else
    return fail("Paste a PNG, JPEG, GIF, WebP or BMP image");

  const fs::path dir = PELNIX_TRY(transfer_folder(destination));
  Staged staged = PELNIX_TRY(Staged::create(dir));
  if (!write_all(staged.fd(), bytes.data(), bytes.size()))
    return std::unexpected(system_error(errno));
  if (::fsync(staged.fd()) != 0) return std::unexpected(system_error(errno));
  PELNIX_TRY(staged.move_to(destination));
  // Size and hash come from the bytes in memory, without reading the file back. An id that begins
  // with 3f2a9c1b names a PNG "Pasted image 3f2a9c1b.png".
  return records::Attachment{id,
                             "Pasted image " + id.to_string().substr(0, 8) + "." + std::string(ext),
                             records::AttachmentKind::File, bytes.size(), to_hex(sha256(bytes))};
}

}  // namespace pelnix::staging
