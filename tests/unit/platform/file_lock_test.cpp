#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/random.hpp"

namespace pelnix::platform {
namespace {

TEST(FileLock, ExclusiveEvenWithinOneProcess) {
  auto dir = std::filesystem::temp_directory_path() / ("pelnix-lock-" + random_alphanumeric(8));
  std::filesystem::create_directories(dir);
  auto path = dir / "profile.lock";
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

}  // namespace
}  // namespace pelnix::platform
