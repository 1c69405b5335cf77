#include "platform/gtk/task_queue.h"

#include <optional>
#include <utility>
#include <vector>

namespace quillory::platform::gtk {

struct TaskQueue::Task {
  TaskQueue* queue;
  std::function<void()> fn;
  guint source = 0;
};

TaskQueue::~TaskQueue() {
  close_and_drop();
}

bool TaskQueue::post(std::function<void()> fn) {
  return add(std::nullopt, std::move(fn));
}

bool TaskQueue::post_after(unsigned delay_ms, std::function<void()> fn) {
  return add(delay_ms, std::move(fn));
}

bool TaskQueue::add(std::optional<unsigned> delay_ms, std::function<void()> fn) {
  auto* task = new Task{this, std::move(fn)};
  std::lock_guard lock(mutex_);
  if (closed_) {
    delete task;
    return false;
  }
  // The lock is held until the id is recorded; release() takes it too, so a task that runs at
  // once on the main thread cannot remove its id before it was added.
  task->source = delay_ms ? g_timeout_add_full(G_PRIORITY_DEFAULT, *delay_ms, &TaskQueue::dispatch,
                                               task, &TaskQueue::release)
                          : g_idle_add_full(G_PRIORITY_DEFAULT, &TaskQueue::dispatch, task,
                                            &TaskQueue::release);
  pending_.insert(task->source);
  return true;
}

void TaskQueue::close_and_drop() {
  std::set<guint> pending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending.swap(pending_);
  }
  // Removing a source runs its destroy notify, which frees the task (and breaks the promise a
  // waiting caller holds).
  for (guint id : pending) g_source_remove(id);
}

gboolean TaskQueue::dispatch(gpointer data) {
  auto* task = static_cast<Task*>(data);
  try {
    if (task->fn) task->fn();
  } catch (...) {
    // A task must not unwind through GLib's C frames.
  }
  return G_SOURCE_REMOVE;
}

void TaskQueue::release(gpointer data) {
  auto* task = static_cast<Task*>(data);
  {
    std::lock_guard lock(task->queue->mutex_);
    task->queue->pending_.erase(task->source);
  }
  delete task;
}

}  // namespace quillory::platform::gtk
