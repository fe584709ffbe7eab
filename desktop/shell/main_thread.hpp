#pragma once

#include <functional>

namespace pelnix::shell {

// Queues `work` for the GTK main loop. Callable from any thread; always queued, never run in
// place, so a caller on the main thread is not re-entered and a caller on another thread never
// runs GTK code itself (even while the loop is not running). Work queued after the loop ended
// is dropped unrun.
void post_to_main(std::move_only_function<void()> work);

}  // namespace pelnix::shell
