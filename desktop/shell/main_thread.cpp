#include "desktop/shell/main_thread.hpp"

#include <glib.h>

namespace pelnix::shell {
namespace {

using Work = std::move_only_function<void()>;

gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) {
  delete static_cast<Work*>(data);
}

}  // namespace

void post_to_main(std::move_only_function<void()> work) {
  // g_main_context_invoke would run the work on the calling thread whenever no thread owns the
  // context, so a source is attached instead. Default priority keeps answers ahead of redraws.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_work, new Work(std::move(work)), delete_work);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace pelnix::shell
