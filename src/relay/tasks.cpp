#include "relay/tasks.h"

#include <system_error>

namespace veldrin::relay {

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) out.push_back(std::move(it->thread));
    it = entries_.erase(it);
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    auto it = entries_.emplace(entries_.end());
    // The entry is erased only once `done` is set, so the thread may keep its iterator.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard lk2(mu_);
      it->done = true;
    });
  }
  for (auto& t : done) t.join();
}

bool TaskGroup::TryGo(std::function<void()> fn, size_t limit) {
  std::vector<std::thread> done;
  bool started = false;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    size_t running = 0;
    for (auto& e : entries_) running += e.done ? 0 : 1;
    if (running < limit) {
      auto it = entries_.emplace(entries_.end());
      try {
        it->thread = std::thread([this, it, fn = std::move(fn)] {
          fn();
          std::lock_guard lk2(mu_);
          it->done = true;
        });
        started = true;
      } catch (const std::system_error&) {
        entries_.erase(it);  // out of threads or memory: the caller refuses the work instead
      }
    }
  }
  for (auto& t : done) t.join();
  return started;
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      if (entries_.empty()) return;
      for (auto& e : entries_)
        if (e.thread.joinable()) threads.push_back(std::move(e.thread));
    }
    for (auto& t : threads) t.join();
    std::vector<std::thread> none;
    std::lock_guard lk(mu_);
    reapLocked(none);  // every thread joined above has set its entry done
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& e : entries_) n += e.done ? 0 : 1;
  return n;
}

}  // namespace veldrin::relay
