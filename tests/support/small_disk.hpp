#pragma once

// Small file systems for the tests of a full disk. The test process enters a user and mount
// namespace of its own (what `unshare -rm` does), where it may mount a tmpfs of the size it
// chooses that no other process sees; the namespace must be entered while the process has one
// thread only, so a test binary enters it from a global test environment, before any test
// starts its run time. Where the system allows no such namespace, the tests skip, saying why.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pelnix::testing {

// Enters the namespaces once; the later calls answer as the first did. Empty when the process
// may mount, else why it may not.
std::string enter_private_mounts();

// A tmpfs of `bytes` mounted at a folder (created when missing) for as long as it lives.
class SmallDisk {
 public:
  // None, with `why` set, when it cannot be mounted.
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& dir, std::uint64_t bytes,
                                          std::string* why);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();

  const std::filesystem::path& dir() const { return dir_; }
  // Writes the file `name` until no byte more fits, less `leave` bytes kept free.
  void fill(const std::string& name, std::uint64_t leave = 0) const;
  // Removes what fill() wrote.
  void free(const std::string& name) const;
  std::uint64_t available() const;

 private:
  explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace pelnix::testing
