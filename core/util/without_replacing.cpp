/*
 * Moves a file to a free name, leaving it to the kernel to check and claim that name in one step.
 */
#include "core/util/without_replacing.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/fd.hpp"

namespace pelnix {

Result<> link_without_replacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // Creating the link is itself the check: it fails if `to` exists. Until the unlink, the file has
  // both names.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(system_error(errno));
  ::unlink(from.c_str());
  return {};
}

Result<> move_without_replacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // Never a plain rename: it would replace whatever appeared at `to`.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return link_without_replacing(from, to);
  return std::unexpected(system_error(err));
}

}  // namespace pelnix
