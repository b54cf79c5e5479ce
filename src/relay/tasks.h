#pragma once
// Owner of the threads that serve inference requests (and of the manager's loops). Requests
// outlive the session they arrived in, so their group belongs to whoever outlives every session
// (the manager), which waits for it. A thread whose task has ended waits a while for the next one
// instead of exiting, so that a busy relay does not pay for a new thread per request.
// Thread-safe: every member may be called from any thread, except as Wait says.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace veldrin::relay {

class TaskGroup {
 public:
  // A task's claim on one of the places TryGo counts. The task may give it back before it
  // returns (an answer's last message lets the relay send the next request at once, and that
  // request must find the place free); otherwise it is given back when the task returns.
  class Slot {
   public:
    void Release();

   private:
    friend class TaskGroup;
    Slot(TaskGroup* g, size_t bytes) : group_(g), bytes_(bytes) {}
    TaskGroup* group_;  // null once released
    size_t bytes_;
  };

  // The same claim for work that runs without a thread of the group (on an event loop). Release
  // gives the place back; the work counts as running, for Wait, until the claim is destroyed.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    void Release();

   private:
    friend class TaskGroup;
    Claim(TaskGroup* g, size_t bytes) : group_(g), bytes_(bytes) {}
    TaskGroup* group_;
    size_t bytes_;
  };

  // Threads with nothing to do exit after `idleExit`.
  explicit TaskGroup(std::chrono::milliseconds idleExit = std::chrono::seconds(10));
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `fn` on a waiting thread of the group or a new one. Throws std::system_error when the
  // system refuses a thread and none is waiting.
  void Go(std::function<void()> fn);
  // Runs `fn` unless `limit` tasks started by TryGo still hold their slot, or the system refuses
  // a thread and none is waiting; false then, and `fn` never runs.
  // `bytes` counts against `byteLimit` in the same way, across the slots held.
  bool TryGo(std::function<void(Slot&)> fn, size_t limit, size_t bytes = 0, size_t byteLimit = SIZE_MAX);
  // A Claim under the same bounds, or null.
  std::unique_ptr<Claim> TryClaim(size_t limit, size_t bytes, size_t byteLimit);
  // Returns once every task started so far has returned, and joins the group's threads. Must not
  // be called from one of the group's tasks.
  void Wait();
  // Tasks started and not yet returned.
  size_t Running() const;

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;
  };
  // Queues `task` and hands it to a waiting thread or a new one; undoes the queueing and throws
  // when neither can be had.
  void dispatchLocked(std::function<void()> task);
  void work(std::list<Worker>::iterator self);
  void releaseSlot(size_t bytes);
  bool fitsLocked(size_t limit, size_t bytes, size_t byteLimit) const;

  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // waiting threads
  std::condition_variable done_;  // Wait
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t waiting_ = 0;  // threads waiting for a task
  size_t running_ = 0;  // tasks queued or running
  size_t slots_ = 0;    // slots held
  size_t bytes_ = 0;    // bytes the slots hold
  bool stopping_ = false;
};

}  // namespace veldrin::relay
