#pragma once

// Wipes what calls that handled a secret left on this thread's stack once they have returned
// (core/util/secure_zero.hpp, wipe_stack_below).

namespace pelnix::runtime {

// On a worker of a run time: once the handler now running and those queued before it are done,
// the worker wipes its stack below the level it runs handlers from, which holds every frame of
// theirs: a call into a library made from a handler and the handling of its result later, in a
// continuation, are both beneath it. Asked for again before that, it is done once. On any other
// thread, the stack below the caller is wiped at once.
void wipe_stack_soon();

}  // namespace pelnix::runtime
