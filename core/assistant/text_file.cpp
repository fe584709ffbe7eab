/*
 * Turns a path into the name and text of one small file, and refuses whatever fails a test instead
 * of repairing it. The path's form is checked first, then each component is inspected with lstat,
 * and only then is the file opened and inspected again through its descriptor. Device and inode
 * numbers from both inspections must agree, which ties the bytes read to the file that was
 * checked.
 */
#include "core/assistant/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json/reader.hpp"
#include "core/records/transfers.hpp"

namespace pelnix::assistant {

namespace {

#ifdef PELNIX_TEST_SEAMS
std::function<void()> g_check_hook;
#endif

// An absolute path of plain names only: no "." or "..", nothing relative.
bool has_plain_form(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  bool first = true;
  // A trailing slash yields an empty last part: "/a/b/" gives "/", "a", "b" and "", and is refused
  // here.
  for (const auto& part : path) {
    if (first) {
      first = false;
      continue;  // the root
    }
    if (part.empty() || part == "." || part == "..") return false;
  }
  return path.has_filename();
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

#ifdef PELNIX_TEST_SEAMS
void set_text_file_check_hook(std::function<void()> hook) {
  g_check_hook = std::move(hook);
}
#endif

Result<PickedText> read_ai_text_file(const std::filesystem::path& path) {
  if (!has_plain_form(path)) return fail("Choose a regular local file");

  // The file and every folder above it, not following links. Mount points are ordinary here.
  struct stat checked {};
  // The parent of the root is the root itself, so the break below is what ends the walk.
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return fail("Could not inspect the selected file");
    if (S_ISLNK(info.st_mode)) return fail("Choose a file without symbolic links or junctions");
    if (at == path) checked = info;
    if (at == at.root_path()) break;
  }
#ifdef PELNIX_TEST_SEAMS
  if (g_check_hook) g_check_hook();
#endif

  // O_NOFOLLOW: a link swapped in after the checks is refused, not followed; O_NONBLOCK: a FIFO
  // answers at once instead of waiting for a writer.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return fail("Could not open the selected file for reading");
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return fail("Could not inspect the selected file");
  if (!S_ISREG(opened.st_mode)) return fail("Choose a regular local file");
  // O_NOFOLLOW guards only the last component. A folder above it swapped for a link shows up here,
  // when it leads to a different file.
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
    return fail("The selected path changed. Choose the file again.");
  if (opened.st_size > static_cast<off_t>(kTextFileLimit))
    return fail("Select a text file of up to 32 KiB");

  // The spare byte reveals a file that grew after fstat: a count of 32769 means too long, with no
  // need to read further.
  std::string text(kTextFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not read the selected file");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kTextFileLimit || text.find('\0') != std::string::npos)
    return fail("Select a UTF-8 text file of up to 32 KiB");
  if (!json::valid_utf8(text)) return fail("Select a UTF-8 text file");

  PickedText picked;
  records::append_utf8_lossy(picked.name, path.filename().native());
  picked.text = std::move(text);
  return picked;
}

}  // namespace pelnix::assistant
