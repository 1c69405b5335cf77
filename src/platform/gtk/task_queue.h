// The one way onto the GTK main thread: tasks queued as idle sources of the default main
// context. Each source owns its task and frees it in its destroy notify, so a task that never
// runs (the loop ended first) still releases what it captured.
#pragma once

#include <glib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace quillory::platform::gtk {

class TaskQueue {
 public:
  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue();

  // Any thread. False once the queue is closed; the task is then released unrun.
  bool post(std::function<void()> task);
  // The same as a GLib timeout: the task runs once `delay_ms` has passed.
  bool post_after(unsigned delay_ms, std::function<void()> task);
  // Main thread, after the loop has ended: later posts fail, queued tasks are released unrun.
  void close_and_drop();

 private:
  struct Task;
  bool add(std::optional<unsigned> delay_ms, std::function<void()> task);
  static gboolean dispatch(gpointer data);
  static void release(gpointer data);

  std::mutex mutex_;
  std::set<guint> pending_;
  bool closed_ = false;
};

}  // namespace quillory::platform::gtk
