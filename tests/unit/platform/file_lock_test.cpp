#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/util/random.hpp"

namespace pelnix::platform {
namespace {

std::filesystem::path fresh_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("pelnix-lock-" + random_alphanumeric(8));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(FileLock, ExclusiveEvenWithinOneProcess) {
  const auto dir = fresh_dir();
  const auto path = dir / "profile.lock";
  {
    auto first = FileLock::try_lock(path);
    ASSERT_TRUE(first);
    auto second = FileLock::try_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);
    // Moving the lock keeps it held.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::try_lock(path));
  }
  EXPECT_TRUE(FileLock::try_lock(path));  // released with its last owner
  EXPECT_FALSE(FileLock::try_lock(dir / "missing" / "x.lock"));
  std::filesystem::remove_all(dir);
}

// A caller may wait for a holder in its own process; it must be able to tell one from another
// process, which flock alone cannot.
TEST(FileLock, TellsAHolderInThisProcessFromAnotherProcess) {
  const auto dir = fresh_dir();
  const auto path = dir / "profile.lock";

  auto waiter = FileLock::open(path);
  ASSERT_TRUE(waiter);
  EXPECT_FALSE(waiter->locked());
  EXPECT_FALSE(waiter->held_by_this_process());
  {
    auto holder = FileLock::try_lock(path);
    ASSERT_TRUE(holder);
    EXPECT_EQ(waiter->try_acquire(), std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(waiter->held_by_this_process());
    FileLock moved = std::move(*holder);  // still held, still this process
    EXPECT_TRUE(waiter->held_by_this_process());
  }
  EXPECT_FALSE(waiter->held_by_this_process());
  ASSERT_FALSE(waiter->try_acquire());
  EXPECT_TRUE(waiter->locked());
  waiter = std::move(*FileLock::open(dir / "other.lock"));  // assigning over a lock releases it

  // Another process holds it: taken, but not by us.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto held = FileLock::try_lock(path);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  auto other = FileLock::open(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->try_acquire(), std::errc::resource_unavailable_try_again);
  EXPECT_FALSE(other->held_by_this_process());
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(other->try_acquire());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelnix::platform
