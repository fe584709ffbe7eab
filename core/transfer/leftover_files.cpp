/*
 * Deletes files that an interrupted run left in a profile: temporary files in the profile folder,
 * and temporary or orphaned partial files in its transfers folder. The partial-file names to keep
 * are built from the transfers table before the transfers folder is walked.
 */
#include "core/transfer/leftover_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/uuid_text.hpp"
#include "core/util/atomic_file.hpp"

namespace pelnix::transfer {

namespace {

namespace fs = std::filesystem;

// "upload-<id>.part" or "download-<id>.part" with the id as transfer_part_path writes it.
bool is_part_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  for (std::string_view prefix : {"upload-", "download-"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view id = name.substr(prefix.size());
    // Only the spelling to_string produces is accepted; an id that parses but is written
    // differently is left alone.
    const std::optional<Uuid> parsed = json::parse_uuid_text(id);
    return parsed && parsed->to_string() == id;
  }
  return false;
}

// The partial-file names of every row that is not known to be complete; none when the table
// cannot be read, so that nothing is removed on a guess.
std::optional<std::set<std::string, std::less<>>> wanted_part_files(store::Database& db) {
  // IS NOT also holds for NULL, so a payload with no status keeps its file, as does one that is
  // not JSON. A row with direction 'upload' and id X yields 'upload-X.part'.
  auto s = db.prepare(
      "SELECT direction || '-' || id || '.part' FROM transfers WHERE "
      "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.status') IS NOT 'complete' ELSE "
      "1 END");
  if (!s) return std::nullopt;
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto row = s->step();
    // A partial list would make wanted files look orphaned, so a failed step discards it.
    if (!row) return std::nullopt;
    if (!*row) break;
    names.emplace(s->text(0));
  }
  return names;
}

template <class Orphan>
void remove_regular_files(const fs::path& dir, Orphan orphan) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    // lstat does not follow links, so symbolic links and folders are skipped.
    if (!orphan(name) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace

void remove_profile_leftovers(store::Database& db, const fs::path& transfers_dir) {
  remove_regular_files(transfers_dir.parent_path(),
                       [](std::string_view name) { return is_temp_file_name(name); });
  const auto wanted = wanted_part_files(db);
  remove_regular_files(transfers_dir, [&](std::string_view name) {
    // Temporary files go even when the table could not be read.
    if (is_temp_file_name(name)) return true;
    return wanted && is_part_file_name(name) && !wanted->contains(name);
  });
}

void remove_profile_leftovers(client::AccountClient& client) {
  (void)client.pool->run_blocking([&client](store::Database& db) {
    remove_profile_leftovers(db, client.transfers_dir);
    return Result<>{};
  });
}

}  // namespace pelnix::transfer
