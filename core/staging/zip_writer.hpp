#pragma once

// A stored-only ZIP writer that streams into a file descriptor we own. The archive a shared
// folder becomes has to be written in the walk's order while each file's content is counted
// against a budget, and into our own temporary file: libraries that assemble the archive at
// close from their sources fit neither. Entries are never compressed and carry a fixed time
// (1980-01-01 00:00), so the archive depends on nothing but the names and the bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::staging {

class ZipWriter {
 public:
  // Writes at the descriptor's current position, which must be its start; the caller keeps
  // ownership of `fd`.
  explicit ZipWriter(int fd) : fd_(fd) {}

  // A directory entry; `name` ends in "/".
  Result<> add_directory(std::string_view name);

  // A file entry whose content is read from `source` (at most `max_bytes`); returns the number
  // of bytes copied. The entry's sizes and checksum are filled into its header afterwards.
  Result<std::uint64_t> add_file(std::string_view name, int source, std::uint64_t max_bytes);

  // The central directory and the end record.
  Result<> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    bool directory = false;
  };
  static void put_shared_fields(std::vector<std::uint8_t>& out, const Entry& entry);
  Result<std::uint32_t> write_local_header(const Entry& entry);
  Result<> write_all(std::span<const std::uint8_t> bytes);

  int fd_;
  std::uint64_t position_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace pelnix::staging
