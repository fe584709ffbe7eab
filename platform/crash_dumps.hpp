#pragma once

namespace pelnix::platform {

// Keeps the process's memory out of crash dumps for the rest of its life: the bearer token, the
// sign-in password on its way out and the AI keys are in it from the first command on. Also
// keeps other processes of the same user (but not the system's administrator) from attaching
// to it or reading its memory. Sets the core file limit to 0 as well, which every process started
// from this one inherits. False when the system refused either.
bool keep_memory_out_of_crash_dumps();

}  // namespace pelnix::platform
