#include "relay/tasks.h"

#include <system_error>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>

#include "core/thread_name.h"
#endif

namespace veldrin::relay {

TaskGroup::TaskGroup(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}

void TaskGroup::Slot::Release() {
  if (!group_) return;
  group_->releaseSlot(bytes_);
  group_ = nullptr;
}

void TaskGroup::Claim::Release() {
  if (bytes_ == SIZE_MAX) return;
  group_->releaseSlot(bytes_);
  bytes_ = SIZE_MAX;
}

TaskGroup::Claim::~Claim() {
  Release();
  std::lock_guard lk(group_->mu_);
  if (--group_->running_ == 0) group_->done_.notify_all();
}

void TaskGroup::releaseSlot(size_t bytes) {
  std::lock_guard lk(mu_);
  --slots_;
  bytes_ -= bytes;
}

bool TaskGroup::fitsLocked(size_t limit, size_t bytes, size_t byteLimit) const {
  return slots_ < limit && bytes <= byteLimit && bytes_ <= byteLimit - bytes;
}

std::unique_ptr<TaskGroup::Claim> TaskGroup::TryClaim(size_t limit, size_t bytes, size_t byteLimit) {
  std::lock_guard lk(mu_);
  if (!fitsLocked(limit, bytes, byteLimit)) return nullptr;
  ++slots_;
  bytes_ += bytes;
  ++running_;
  return std::unique_ptr<Claim>(new Claim(this, bytes));
}

void TaskGroup::dispatchLocked(std::function<void()> task) {
  // Threads that exited are joined by whoever comes next; they are done, so this is quick.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->exited) {
      ++it;
      continue;
    }
    it->thread.join();
    it = workers_.erase(it);
  }
  queue_.push_back(std::move(task));
  ++running_;
  if (queue_.size() <= waiting_) {
    work_.notify_one();
    return;
  }
  auto self = workers_.emplace(workers_.end());
  try {
    self->thread = std::thread([this, self] {
      NameThisThread("veldrin-task");
      work(self);
    });
  } catch (const std::system_error&) {
    workers_.erase(self);
    queue_.pop_back();
    --running_;
    throw;
  }
}

void TaskGroup::work(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    bool got = work_.wait_for(lk, idleExit_, [&] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (queue_.empty()) {
      if (stopping_ || !got) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // its captures go before the group hears it has ended
    lk.lock();
    if (--running_ == 0) done_.notify_all();
  }
  self->exited = true;
  bool lastToLeave = !stopping_ && waiting_ == 0 && running_ == 0;
  lk.unlock();
  // The group has been idle for a while: the heap its requests used goes back to the system
  // instead of staying resident for the hours the agent may now sit idle.
#if defined(__GLIBC__)
  if (lastToLeave) malloc_trim(0);
#else
  (void)lastToLeave;
#endif
}

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  dispatchLocked(std::move(fn));
}

bool TaskGroup::TryGo(std::function<void(Slot&)> fn, size_t limit, size_t bytes, size_t byteLimit) {
  std::lock_guard lk(mu_);
  if (!fitsLocked(limit, bytes, byteLimit)) return false;
  ++slots_;
  bytes_ += bytes;
  try {
    dispatchLocked([this, bytes, fn = std::move(fn)] {
      Slot slot(this, bytes);
      fn(slot);
      slot.Release();
    });
  } catch (const std::system_error&) {
    --slots_;  // out of threads or memory: the caller refuses the work instead
    bytes_ -= bytes;
    return false;
  }
  return true;
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return running_ == 0; });
    stopping_ = true;
    work_.notify_all();
    for (auto& w : workers_) threads.push_back(std::move(w.thread));
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu_);
  // Threads started meanwhile (a task queued during the wait) stay; the joined ones go.
  std::erase_if(workers_, [](const Worker& w) { return !w.thread.joinable(); });
  stopping_ = false;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace veldrin::relay
