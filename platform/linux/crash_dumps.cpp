#include "platform/crash_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace pelnix::platform {

// What password managers and key agents do: a process that is not dumpable writes no core file,
// and is closed to ptrace and /proc/<pid>/mem for everyone without CAP_SYS_PTRACE. Tracers
// already attached (a debugger that started the process) stay attached. The mark is not
// inherited across exec, but the core limit is: with both limits at 0, no process started from
// here (WebKit's web and network processes among them) writes a core file or can allow itself one.
bool keep_memory_out_of_crash_dumps() {
  const rlimit none{0, 0};
  const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

}  // namespace pelnix::platform
