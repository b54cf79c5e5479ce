#pragma once
// Owner of the threads that serve inference requests. Requests outlive the session they arrived
// in, so their threads belong to whoever outlives every session (the manager), which joins them.
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace veldrin::relay {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `fn` on a new thread. Threads that have finished are joined here, so a long-lived group
  // does not collect them.
  void Go(std::function<void()> fn);
  // Runs `fn` on a new thread unless `limit` threads of the group are still running or the system
  // refuses another thread; false (and `fn` never runs) then.
  bool TryGo(std::function<void()> fn, size_t limit);
  // Joins every thread started so far. Must not be called from one of the group's threads.
  void Wait();
  // Threads started and not yet finished.
  size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  // Takes the threads of finished entries out (to be joined outside the lock) and drops the entries.
  void reapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace veldrin::relay
