/*
 * Seals and opens byte strings through functions whose last argument picks the direction, true to
 * seal and false to open. The first test passes the key itself and then spoils one input at a
 * time. The second leaves the key to the platform layer, steered by environment variables into a
 * temporary directory.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/util/random.hpp"

namespace pelnix::platform {
namespace {

// Only a view: the string must outlive the call that reads it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kEntropy = "pelnix-test-entropy-23c";

ProtectionKey key_of(std::uint8_t fill) {
  ProtectionKey k;
  k.fill(fill);
  return k;
}

TEST(DataProtection, RoundTripAndEveryWayToFail) {
  const std::string secret = R"({"token":"0123456789abcdef"})";
  auto sealed = protect_bytes_with_key(key_of(1), bytes(secret), bytes(kEntropy), true);
  ASSERT_TRUE(sealed);
  // Nonce and tag take 28 bytes, so this 28-byte secret seals to 56.
  EXPECT_EQ(sealed->size(), secret.size() + 28);
  EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("token"), std::string::npos);

  auto opened = protect_bytes_with_key(key_of(1), *sealed, bytes(kEntropy), false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

  // Two seals of the same text differ (fresh nonce each time).
  auto again = protect_bytes_with_key(key_of(1), bytes(secret), bytes(kEntropy), true);
  EXPECT_NE(*again, *sealed);

  // Each case changes one argument of the open that worked, so its failure has one cause.
  struct Case {
    const char* what;
    ProtectionKey key;
    std::string entropy;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::uint8_t> flipped = *sealed;
  // Index 56 / 2 = 28: a single changed bit must fail the open.
  flipped[flipped.size() / 2] ^= 0x01;
  std::vector<std::uint8_t> cut(sealed->begin(), sealed->end() - 1);
  Case cases[] = {
      {"another entropy", key_of(1), "pelnix-test-entropy-23d", *sealed},
      {"another key", key_of(2), kEntropy, *sealed},
      {"a changed byte", key_of(1), kEntropy, flipped},
      {"a cut tail", key_of(1), kEntropy, cut},
      {"too short to hold nonce and tag", key_of(1), kEntropy, std::vector<std::uint8_t>(27)},
      {"empty", key_of(1), kEntropy, {}},
  };
  for (const auto& c : cases) {
    auto r = protect_bytes_with_key(c.key, c.data, bytes(c.entropy), false);
    EXPECT_FALSE(r) << c.what;
  }

  // Empty text is valid. It seals to nonce and tag alone and opens to an empty result, whereas
  // empty sealed input fails.
  auto empty = protect_bytes_with_key(key_of(1), {}, bytes(kEntropy), true);
  ASSERT_TRUE(empty);
  auto empty_back = protect_bytes_with_key(key_of(1), *empty, bytes(kEntropy), false);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->empty());
}

// The per-user key, with no Secret Service reachable, lands in a private key file under the
// configuration directory and is reused by later seals.
TEST(DataProtection, UserKeyFallsBackToPrivateKeyFile) {
  auto home = std::filesystem::temp_directory_path() / ("pelnix-dp-" + random_alphanumeric(8));
  std::filesystem::create_directories(home);
  // The environment must be in place before the first protect_bytes call. The bus path names no
  // socket, so no Secret Service can answer.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelnix-test-bus", 1);

  const std::string secret = "api-key-value";
  auto sealed = protect_bytes(bytes(secret), bytes(kEntropy), true);
  ASSERT_TRUE(sealed);
  // No key is passed, so this succeeds only if both calls arrive at the same one.
  auto opened = protect_bytes(*sealed, bytes(kEntropy), false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

  auto key_file = home / "pelnix" / "data-protection.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pelnix::platform
