#pragma once

// Reading a text file the user picked for an AI request: a regular local file reached without
// symbolic links, the same file that was checked, at most 32 KiB of UTF-8 without NUL. Blocking;
// it runs on the run time's blocking pool.

#include <filesystem>
#include <functional>
#include <string>

#include "core/util/error.hpp"

namespace pelnix::assistant {

inline constexpr std::size_t kTextFileLimit = 32'768;

struct PickedText {
  std::string name;  // the last path component, as UTF-8
  std::string text;  // exactly as read
};

Result<PickedText> read_ai_text_file(const std::filesystem::path& path);

#ifdef PELNIX_TEST_SEAMS
// Test builds only: runs between the link checks and the opening of the file, where a swap of
// the file is to be caught.
void set_text_file_check_hook(std::function<void()> hook);
#endif

}  // namespace pelnix::assistant
