/*
 * Checks how a starting instance claims its data directory: it takes a free lock, hands over to
 * the window of the instance that holds it, or gives up after a fixed number of tries. World
 * stands in for the window system and the clock, so no test waits or needs a display, while the
 * lock files are real ones in a temporary directory. A World must outlive the seams made from it,
 * since they count and record through a pointer to it.
 */
#include "desktop/shell/instance_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/random.hpp"
#include "core/util/sha256.hpp"

namespace fs = std::filesystem;

namespace pelnix::shell {
namespace {

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("pelnix-guard-" + random_alphanumeric(10))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A scripted world: the window appears at lookup `window_at` (0: never); `on_pause` runs at
// every pause.
struct World {
  int window_at = 0;
  std::function<void(int)> on_pause;
  int lookups = 0;
  int pauses = 0;
  std::vector<std::string> classes_asked;
  std::vector<platform::WindowHandle> brought_forward;

  InstanceGuardSeams seams() {
    return {
        .find_window = [this](std::string_view cls) -> std::optional<platform::WindowHandle> {
          ++lookups;
          classes_asked.emplace_back(cls);
          // The count has already gone up for this call, so a window_at of 3 answers the third
          // lookup and those after it.
          if (window_at != 0 && lookups >= window_at) return 0x4200001;
          return std::nullopt;
        },
        .bring_forward = [this](platform::WindowHandle w) { brought_forward.push_back(w); },
        .pause =
            [this] {
              ++pauses;
              if (on_pause) on_pause(pauses);
            },
    };
  }
};

TEST(InstanceGuard, ClassNameHashesTheCanonicalPath) {
  EXPECT_EQ(main_window_class("/home/a/.local/share/app.pelnix.Pelnix"),
            "Pelnix.Main." + sha256_hex("/home/a/.local/share/app.pelnix.Pelnix"));
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(main_window_class("/x").size(), std::string("Pelnix.Main.").size() + 64);
}

TEST(InstanceGuard, TakesAFreeLockAtOnceUnderTheCanonicalClass) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  World world;
  // The path goes through a link and ends in a dot, yet the class comes from the resolved
  // directory, so two spellings of one directory lead to the same window.
  auto outcome = acquire_instance_lock(dir.path() / "link" / ".", world.seams());
  ASSERT_TRUE(outcome) << outcome.error().describe();
  auto* lock = std::get_if<InstanceLock>(&*outcome);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->window_class, main_window_class(fs::canonical(dir.path() / "real").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "real" / "instance.lock"));
  EXPECT_EQ(world.lookups, 0);
}

TEST(InstanceGuard, WaitsForTheHoldersWindowOrItsLock) {
  struct Case {
    const char* name;
    int window_at;
    int release_after_pauses;  // 0: the holder keeps the lock
    bool hand_off;
    int lookups;
    int pauses;
  };
  // In the last row the holder lets go during the fourth pause, and the next attempt gets the lock
  // before it looks for a window: four lookups, four pauses.
  const Case cases[] = {
      {"window found at once", 1, 0, true, 1, 0},
      {"window appears on the third look", 3, 0, true, 3, 2},
      {"holder lets go before a window appears", 0, 4, false, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Held in an optional so that on_pause can release the lock in the middle of the wait by
    // resetting it.
    std::optional<platform::FileLock> holder(
        *platform::FileLock::try_lock(dir.path() / "instance.lock"));
    World world;
    world.window_at = c.window_at;
    world.on_pause = [&](int pauses) {
      // Pauses are counted from 1, so a release_after_pauses of 0 never matches.
      if (pauses == c.release_after_pauses) holder.reset();
    };
    auto outcome = acquire_instance_lock(dir.path(), world.seams());
    ASSERT_TRUE(outcome) << outcome.error().describe();
    EXPECT_EQ(std::holds_alternative<HandOff>(*outcome), c.hand_off);
    EXPECT_EQ(world.lookups, c.lookups);
    EXPECT_EQ(world.pauses, c.pauses);
    if (c.hand_off) {
      EXPECT_EQ(world.brought_forward, std::vector<platform::WindowHandle>{0x4200001});
      EXPECT_EQ(world.classes_asked.back(), main_window_class(fs::canonical(dir.path()).string()));
    }
  }
}

TEST(InstanceGuard, GivesUpAfterFortyAttemptsWithoutAWindow) {
  TempDir dir;
  auto holder = platform::FileLock::try_lock(dir.path() / "instance.lock");
  ASSERT_TRUE(holder);
  World world;
  auto outcome = acquire_instance_lock(dir.path(), world.seams());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "Another Pelnix instance is already using this data directory.");
  EXPECT_EQ(world.lookups, 40);
  // One fewer than the lookups: there is no pause after the last attempt.
  EXPECT_EQ(world.pauses, 39);
}

TEST(InstanceGuard, FailsForADirectoryThatDoesNotExist) {
  TempDir dir;
  World world;
  auto outcome = acquire_instance_lock(dir.path() / "missing", world.seams());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("Could not resolve the data directory"),
            std::string::npos);
}

}  // namespace
}  // namespace pelnix::shell
