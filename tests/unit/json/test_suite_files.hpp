#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelnix::json::testing {

// The public JSON parsing suite lives in the shared data folder beside the repository (or two
// levels up, from a worktree). Empty when it cannot be found: a clone on its own has no such
// folder, and its tests skip with this message.
inline constexpr const char* kJsonTestSuiteMissing =
    "JSONTestSuite is not beside the repository (../shared/data/JSONTestSuite/test_parsing): "
    "skipped, it runs where the shared data folder is";

inline std::filesystem::path json_test_suite_dir() {
  const char* source = std::getenv("PELNIX_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? source : ".";
  for (const auto& base : {root / "..", root / ".." / ".."}) {
    auto dir = base / "shared" / "data" / "JSONTestSuite" / "test_parsing";
    if (std::filesystem::is_directory(dir)) return dir;
  }
  return {};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pelnix::json::testing
