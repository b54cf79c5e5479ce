#pragma once
// A fixed set of worker threads with a bounded queue, so that the page's commands never run on
// the GTK main thread and a flood of calls cannot grow without limit.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veldrin::shell {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false when the queue is full or the pool has stopped (the job is not run).
  bool Submit(std::function<void()> job);

  // Takes no more jobs, runs those already queued, and joins the threads. Idempotent.
  void Stop();

 private:
  void work();

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace veldrin::shell
