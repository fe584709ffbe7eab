#include "core/images/image_job.hpp"

namespace pelnix::images {

runtime::AsyncSemaphore& image_gate() {
  // Never destroyed: a job still running on the blocking pool at exit gives its permit back to it.
  static auto* const gate = new runtime::AsyncSemaphore(2);
  return *gate;
}

}  // namespace pelnix::images
