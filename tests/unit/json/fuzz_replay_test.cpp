#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/unit/json/test_suite_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pelnix::json {
namespace {

int replay(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// The fuzz target's checks over every file of the public suite (the implementation-defined
// i_ files included).
TEST(FuzzReplay, SuiteFiles) {
  const auto dir = testing::json_test_suite_dir();
  if (dir.empty()) GTEST_SKIP() << testing::kJsonTestSuiteMissing;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(replay(testing::read_file(entry.path())), 0);
    ++files;
  }
  EXPECT_GT(files, 300);
}

// The same checks over a few inputs that stress depth and escapes; they need nothing from outside.
TEST(FuzzReplay, StressInputs) {
  for (const std::string& input :
       {std::string(100000, '['), std::string(100000, '{'),
        "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}",
        std::string("[\"\\uD83D\\uDE00\",\"\\u0000\",-0,1e-999,1E+2]"),
        std::string("{\"kind\":\"group\",\"title\":\"t\",\"contact_ids\":[]}")}) {
    EXPECT_EQ(replay(input), 0);
  }
}

}  // namespace
}  // namespace pelnix::json
