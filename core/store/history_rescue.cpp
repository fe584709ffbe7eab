#include "core/store/history_rescue.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/util/fd.hpp"

namespace pelnix::store {

namespace {

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// The companions SQLite keeps beside a history in WAL mode, named after it.
constexpr const char* kCompanions[] = {"-wal", "-shm"};

std::filesystem::path with_suffix(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path out = file;
  out += suffix;
  return out;
}

// A name beside `file` that nothing has yet, for it or its companions.
std::filesystem::path free_name(const std::filesystem::path& file) {
  const std::string base = file.filename().string() + ".damaged-" + utc_stamp();
  for (int n = 1;; ++n) {
    std::filesystem::path name =
        file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    bool taken = std::filesystem::exists(std::filesystem::symlink_status(name, ec));
    for (const char* suffix : kCompanions)
      taken = taken || std::filesystem::exists(
                           std::filesystem::symlink_status(with_suffix(name, suffix), ec));
    if (!taken) return name;
  }
}

// The rows of the transfers table read before the first damaged page; false when not even the
// schema could be read.
bool read_transfers(const std::filesystem::path& file, std::vector<TransferRowText>& rows) {
  Result<Database> db = Database::open_read_only(file);
  if (!db) return false;
  Result<Statement> s = db->prepare("SELECT id, direction, payload FROM transfers");
  if (!s) return false;
  for (;;) {
    Result<bool> row = s->step();
    if (!row || !*row) break;
    rows.push_back({std::string(s->text(0)), std::string(s->text(1)), std::string(s->text(2))});
  }
  return true;
}

constexpr std::size_t kHeaderPageSize = 16;   // 2 bytes, big-endian; 1 stands for 65536
constexpr std::size_t kHeaderPageCount = 28;  // 4 bytes, big-endian

// A file cut short still says in its header how many pages it had, and SQLite then refuses to
// read even its schema. A copy whose header counts the pages that are there reads up to the cut;
// the copy is made beside the kept file and removed once read.
std::vector<TransferRowText> readable_transfers(const std::filesystem::path& file) {
  std::vector<TransferRowText> rows;
  if (read_transfers(file, rows)) return rows;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size < 100) return rows;
  std::filesystem::path copy = file;
  copy += ".reading";
  if (!std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing,
                                  ec))
    return rows;
  if (std::FILE* f = std::fopen(copy.c_str(), "r+b")) {
    unsigned char header[100];
    if (std::fread(header, 1, sizeof header, f) == sizeof header) {
      std::uint32_t page_size = (header[kHeaderPageSize] << 8) | header[kHeaderPageSize + 1];
      if (page_size == 1) page_size = 65536;
      if (page_size >= 512) {
        const auto pages = static_cast<std::uint32_t>(size / page_size);
        const unsigned char count[4] = {
            static_cast<unsigned char>(pages >> 24), static_cast<unsigned char>(pages >> 16),
            static_cast<unsigned char>(pages >> 8), static_cast<unsigned char>(pages)};
        if (std::fseek(f, kHeaderPageCount, SEEK_SET) == 0) std::fwrite(count, 1, 4, f);
      }
    }
    std::fclose(f);
    (void)read_transfers(copy, rows);
  }
  std::filesystem::remove(copy, ec);
  return rows;
}

}  // namespace

std::filesystem::path damage_marker(const std::filesystem::path& file) {
  return with_suffix(file, ".needs-rebuild");
}

Result<bool> history_is_whole(Database& db) {
  Result<Statement> check = db.prepare("PRAGMA quick_check(1)");
  if (!check) {
    if (check.error().find<HistoryDamaged>()) return false;
    return std::unexpected(std::move(check).error());
  }
  Result<bool> row = check->step();
  if (!row) {
    if (row.error().find<HistoryDamaged>()) return false;
    return std::unexpected(std::move(row).error());
  }
  return *row && check->text(0) == "ok";
}

Result<SetAsideHistory> set_aside_history(const std::filesystem::path& file) {
  SetAsideHistory out;
  out.kept = free_name(file);
  auto failed = [](int err) {
    return std::unexpected(
        system_error(err).context("Could not set the damaged chat history aside"));
  };
  // The companions first, and back again when the main file cannot follow them: a log left
  // behind would be read into the new history, and a main file moved without its log would be
  // read without the log's pages.
  std::vector<const char*> moved;
  auto move_back = [&] {
    for (const char* suffix : moved)
      (void)std::rename(with_suffix(out.kept, suffix).c_str(), with_suffix(file, suffix).c_str());
  };
  for (const char* suffix : kCompanions) {
    if (std::rename(with_suffix(file, suffix).c_str(), with_suffix(out.kept, suffix).c_str()) == 0)
      moved.push_back(suffix);
    else if (errno != ENOENT) {
      const int err = errno;
      move_back();
      return failed(err);
    }
  }
  if (std::rename(file.c_str(), out.kept.c_str()) != 0) {
    const int err = errno;
    move_back();
    return failed(err);
  }
  out.transfers = readable_transfers(out.kept);
  std::error_code ec;
  std::filesystem::remove(damage_marker(file), ec);
  return out;
}

Result<> restore_transfer_rows(Database& db, const std::vector<TransferRowText>& rows) {
  Transaction tx = PELNIX_TRY(Transaction::begin(db));
  Statement* s =
      PELNIX_TRY(db.cached("INSERT INTO transfers (id, direction, payload) VALUES (?, ?, ?) "
                           "ON CONFLICT (id, direction) DO NOTHING"));
  for (const TransferRowText& row : rows) {
    s->reset();
    PELNIX_TRY(s->bind(1, row.id).bind(2, row.direction).bind(3, row.payload).run());
  }
  return tx.commit();
}

}  // namespace pelnix::store
