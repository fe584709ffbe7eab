// The profile lock between clients of this process and other processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/client/account_client.hpp"
#include "core/util/random.hpp"
#include "tests/unit/runtime/test_support.hpp"

// POSIX leaves this declaration to the program; through it the spawned flock gets the same
// environment.
extern char** environ;

namespace pelnix::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::testing::run_sync;

const std::string kInUse = "This account profile is already open in another Pelnix window";

class TempDir {
 public:
  TempDir() : path(fs::temp_directory_path() / ("pelnix-profile-" + random_alphanumeric(8))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// `flock FILE sleep 60`: another process holding the lock until it is killed.
class OtherProcessHolds {
 public:
  explicit OtherProcessHolds(const fs::path& file) {
    // posix_spawnp takes an array of non-const char pointers, so the arguments live in writable
    // local storage that lasts through the call.
    std::string f = file.string();
    char flock[] = "flock", sleep[] = "sleep", secs[] = "60";
    char* argv[] = {flock, f.data(), sleep, secs, nullptr};
    // A process group of its own, so that the sleep goes down with flock.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, which is what lets the destructor signal the
    // whole group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    // The spawn can return before flock has the lock, so the constructor waits until a try from
    // this process is refused. Without that the test could take the lock first.
    EXPECT_TRUE(runtime::testing::eventually([&] { return !platform::FileLock::try_lock(file); }));
  }
  ~OtherProcessHolds() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ProfileLock, WaitsOnlyForAHolderInThisProcess) {
  runtime::Runtime rt{2};
  TempDir dir;
  const fs::path file = dir.path / "profile.lock";
  enum class Holder { None, ThisProcessBriefly, ThisProcessForGood, OtherProcess, NotAFile };
  struct Case {
    const char* name;
    Holder holder;
    std::chrono::milliseconds wait;
    std::optional<std::string> error;  // none: taken
    // Bounds on the elapsed time, the lower one inclusive. With another process holding the lock
    // the wait is 10s but the answer must come in under 5s, so waiting it out fails the row; a
    // holder that stays in this process must use up its 300ms.
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"free", Holder::None, 5s, {}, 0ms, 2s},
      {"a client of this process lets go", Holder::ThisProcessBriefly, 10s, {}, 150ms, 5s},
      {"a client of this process keeps it", Holder::ThisProcessForGood, 300ms, kInUse, 300ms, 5s},
      {"another process", Holder::OtherProcess, 10s, kInUse, 0ms, 5s},
      {"the lock file cannot be opened", Holder::NotAFile, 5s, "Is a directory", 0ms, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Order matters: locals are destroyed in reverse, so letting_go is joined before held goes
    // away and its thread cannot reset a destroyed optional.
    std::optional<platform::FileLock> held;
    std::optional<OtherProcessHolds> other;
    std::jthread letting_go;
    switch (c.holder) {
      case Holder::None:
        break;
      case Holder::ThisProcessBriefly:
        held.emplace(*platform::FileLock::try_lock(file));
        letting_go = std::jthread([&] {
          std::this_thread::sleep_for(150ms);
          held.reset();
        });
        break;
      case Holder::ThisProcessForGood:
        held.emplace(*platform::FileLock::try_lock(file));
        break;
      case Holder::OtherProcess:
        other.emplace(file);
        break;
      // A directory in place of the lock file makes the open itself fail; the row allows under 2s
      // of its 5s wait, so this error must not be retried to the end.
      case Holder::NotAFile:
        fs::create_directory(dir.path / "folder.lock");
        break;
    }
    const fs::path target = c.holder == Holder::NotAFile ? dir.path / "folder.lock" : file;
    const auto start = std::chrono::steady_clock::now();
    auto lock = run_sync(rt.executor(), [&]() -> runtime::awaitable<Result<bool>> {
      fs::path lock_file = target;
      PELNIX_CO_TRY_ASSIGN(taken, co_await take_profile_lock(std::move(lock_file), c.wait));
      // Just the yes or no leaves the coroutine; taken ends with it, so this row does not pass its
      // lock on to the next.
      co_return taken.locked();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message(), *c.error);
    } else {
      ASSERT_TRUE(lock) << lock.error().message();
      EXPECT_TRUE(*lock);
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace pelnix::client
