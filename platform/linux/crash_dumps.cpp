#include "platform/crash_dumps.hpp"

#include <sys/prctl.h>

namespace pelnix::platform {

// What password managers and key agents do: a process that is not dumpable writes no core file,
// and is closed to ptrace and /proc/<pid>/mem for everyone without CAP_SYS_PTRACE. Tracers
// already attached (a debugger that started the process) stay attached.
bool keep_memory_out_of_crash_dumps() {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace pelnix::platform
