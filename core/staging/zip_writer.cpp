/*
 * Builds the archive in one forward pass: each added entry's local header, and a file's bytes
 * after it, go straight to the descriptor, while its name, checksum, size and offset stay in
 * memory. finish turns that list into the central directory and end record, so it must come last
 * and once. Offsets come from position_, which counts the bytes written here, so nothing else may
 * write to or move the descriptor meanwhile. A failed call can leave a partial archive behind,
 * which the caller has to discard.
 */
#include "core/staging/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/util/fd.hpp"

namespace pelnix::staging {

namespace {

// Years since 1980 sit above bit 9, the month in bits 5 to 8, the day in the low five: 0x0021 is
// year 0, month 1, day 1. Zero would name month 0 and day 0.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0x0000;
constexpr std::uint16_t kUtf8Names = 1u << 11;
// Made on an MS-DOS-compatible host: external attributes are the DOS ones, so no Unix
// permissions travel with the archive.
constexpr std::uint16_t kVersionMadeBy = 20;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCopyBuffer = std::size_t{256} * 1024;
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low byte first whatever the host's order: 0x04034b50 becomes 50 4b 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// ASCII names read the same in either encoding, so only others need the UTF-8 flag.
std::uint16_t flags_for(std::string_view name) {
  return ascii(name) ? 0 : kUtf8Names;
}
std::uint16_t version_needed(bool directory) {
  return directory ? 20 : 10;
}

}  // namespace

// The fields a local header and its central directory record have in common, in their order.
void ZipWriter::put_shared_fields(std::vector<std::uint8_t>& out, const Entry& e) {
  put16(out, version_needed(e.directory));
  put16(out, flags_for(e.name));
  put16(out, 0);  // stored
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, e.crc);
  // Compressed and uncompressed size, equal because entries are stored.
  put32(out, e.size);
  put32(out, e.size);
  put16(out, static_cast<std::uint16_t>(e.name.size()));
}

Result<> ZipWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (!pelnix::write_all(fd_, bytes.data(), bytes.size()))
    return std::unexpected(system_error(errno));
  position_ += bytes.size();
  return {};
}

Result<std::uint32_t> ZipWriter::write_local_header(const Entry& e) {
  if (position_ > kMaxOffset || e.name.size() > 0xffff) return fail("The archive is too large");
  std::vector<std::uint8_t> h;
  h.reserve(kLocalHeaderSize + e.name.size());
  put32(h, 0x04034b50);
  put_shared_fields(h, e);
  put16(h, 0);
  h.insert(h.end(), e.name.begin(), e.name.end());
  // Taken before the write, which advances position_ past the header.
  auto offset = static_cast<std::uint32_t>(position_);
  PELNIX_TRY(write_all(h));
  return offset;
}

Result<> ZipWriter::add_directory(std::string_view name) {
  Entry e{std::string(name), 0, 0, 0, true};
  e.offset = PELNIX_TRY(write_local_header(e));
  entries_.push_back(std::move(e));
  return {};
}

Result<std::uint64_t> ZipWriter::add_file(std::string_view name, int source,
                                          std::uint64_t max_bytes) {
  Entry e{std::string(name), 0, 0, 0, false};
  e.offset = PELNIX_TRY(write_local_header(e));
  if (buffer_.empty()) buffer_.resize(kCopyBuffer);
  std::uint64_t copied = 0;
  uLong crc = crc32(0, nullptr, 0);
  // Reaching max_bytes ends the copy without another read, so a result equal to max_bytes does not
  // tell whether the source held more.
  while (copied < max_bytes) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), max_bytes - copied));
    ssize_t n = read_some(source, buffer_.data(), want);
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) break;
    crc = crc32(crc, buffer_.data(), static_cast<uInt>(n));
    PELNIX_TRY(write_all(std::span(buffer_.data(), static_cast<std::size_t>(n))));
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied > kMaxOffset) return fail("The archive is too large");
  e.crc = static_cast<std::uint32_t>(crc);
  e.size = static_cast<std::uint32_t>(copied);
  // The checksum and sizes are known only now; they go into the header already written, so
  // readers that trust the local headers (streaming extractors) see them without descriptors.
  std::vector<std::uint8_t> fields;
  put32(fields, e.crc);
  put32(fields, e.size);
  put32(fields, e.size);
  // The checksum follows 4 signature bytes and five 2-byte fields, hence 14. A positioned write
  // leaves the descriptor at the end for the next entry; in append mode Linux would ignore the
  // offset.
  if (!pwrite_all(fd_, e.offset + 14, fields.data(), fields.size()))
    return std::unexpected(system_error(errno));
  entries_.push_back(std::move(e));
  return copied;
}

Result<> ZipWriter::finish() {
  // The end record holds the entry count in 16 bits.
  if (entries_.size() > 0xffff) return fail("The archive is too large");
  std::uint64_t start = position_;
  std::vector<std::uint8_t> c;
  for (const Entry& e : entries_) {
    put32(c, 0x02014b50);
    put16(c, kVersionMadeBy);
    put_shared_fields(c, e);
    put16(c, 0);  // extra
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, e.directory ? kDosDirectoryAttribute : 0);
    put32(c, e.offset);
    c.insert(c.end(), e.name.begin(), e.name.end());
  }
  // Measured before the end record joins the same buffer. For a single 5-byte file named "a",
  // start is 30 + 1 + 5 = 36 and this is 46 + 1 = 47.
  std::uint64_t central_size = c.size();
  if (start > kMaxOffset || central_size > kMaxOffset) return fail("The archive is too large");
  put32(c, 0x06054b50);
  put16(c, 0);
  put16(c, 0);
  put16(c, static_cast<std::uint16_t>(entries_.size()));
  put16(c, static_cast<std::uint16_t>(entries_.size()));
  put32(c, static_cast<std::uint32_t>(central_size));
  put32(c, static_cast<std::uint32_t>(start));
  put16(c, 0);
  return write_all(c);
}

}  // namespace pelnix::staging
