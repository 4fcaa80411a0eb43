/*
 * Wraps each job in a one-shot GLib idle source: run_job calls the heap copy, then delete_job
 * frees it when the source is destroyed.
 */
#include "platform/gtk/main_thread.h"

#include <glib.h>

namespace nubo::gtk {

namespace {

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_main(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                  delete_job);
}

}  // namespace nubo::gtk
