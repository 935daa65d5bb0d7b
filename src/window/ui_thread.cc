/*
 * Queues a heap copy of the task as an idle source that runs once; removing the source then
 * deletes the copy.
 */
#include "window/ui_thread.h"

#include <glib.h>

namespace qv {

void post_to_ui(std::function<void()> task) {
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace qv
