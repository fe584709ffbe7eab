// Opening a profile: its folders and files are the user's alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/session/chat_client.hpp"
#include "core/util/random.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::session {
namespace {

namespace fs = std::filesystem;
using runtime::testing::run_sync;

// A data directory of the test's own.
class LocalProfile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }
  void TearDown() override { fs::remove_all(data); }

  // The random suffix keeps runs apart, so TearDown removes this test's directory and no other.
  fs::path data = fs::temp_directory_path() / ("pelnix-profile-" + random_alphanumeric(8));
};

// Returns the permission bits, such as 0600, or 01000 when stat fails. No value masked with 0777
// can equal 01000, so a missing file fails the comparison instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// The history and its folders are the user's alone, also when an earlier version left them open.
TEST_F(LocalProfile, FoldersAndFilesAreOwnerOnly) {
  runtime::Runtime rt{2};
  // With this mask, default creation modes give 0755 for folders and 0644 for files, so the
  // stricter modes expected below do not come from the umask. It applies to the whole process and
  // is restored at the end.
  const mode_t old_umask = ::umask(022);
  auto api = client::new_api_client(rt.executor(), "http://127.0.0.1:9/");
  ASSERT_TRUE(api) << api.error().message();
  // Both openings use this one account, so the second finds the profile left by the first.
  const records::User account{Uuid::new_v4(), "ada"};
  auto open = [&] {
    return run_sync(rt.executor(), [&]() -> runtime::awaitable<Result<ChatClientRef>> {
      fs::path dir = data;
      // Copies are moved into the call, which leaves the originals intact for the second opening.
      client::ApiClient copy = *api;
      records::User who = account;
      co_return co_await open_local_profile(std::move(dir), std::move(copy), std::move(who));
    });
  };
  auto check = [&](const ChatClient& client) {
    const fs::path profile = client::profile_directory(client);
    // The -wal and -shm entries are files SQLite keeps beside a database in WAL mode, so the check
    // runs while the client is still open.
    const std::pair<fs::path, unsigned> expected[] = {
        {profile.parent_path(), 0700},        {profile, 0700},
        {client.transfers_dir, 0700},         {profile / "profile.lock", 0600},
        {profile / "chat.sqlite3", 0600},     {profile / "chat.sqlite3-wal", 0600},
        {profile / "chat.sqlite3-shm", 0600},
    };
    for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
  };

  auto first = open();
  ASSERT_TRUE(first) << first.error().describe();
  check(**first);
  const fs::path profile = client::profile_directory(**first);
  // Lets go of the first client before its files are changed and the profile is opened again.
  first->reset();

  // An earlier run's rights, as the umask gave them.
  for (const auto& entry : fs::recursive_directory_iterator(data / "profiles"))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  ::chmod((data / "profiles").c_str(), 0755);
  // An empty file under SQLite's rollback journal name stands for one left behind. It is checked
  // apart from the list, which also has to hold for a fresh profile.
  std::ofstream(profile / "chat.sqlite3-journal") << "";
  ::chmod((profile / "chat.sqlite3-journal").c_str(), 0644);
  auto again = open();
  ASSERT_TRUE(again) << again.error().describe();
  check(**again);
  EXPECT_EQ(mode_of(profile / "chat.sqlite3-journal"), 0600u);
  ::umask(old_umask);
}

}  // namespace
}  // namespace pelnix::session
