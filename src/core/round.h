#pragma once
// Work put off to the end of the current round of an event loop: what one round produces (the
// pieces of every transfer that had data) then leaves together instead of one by one.
#include <functional>
#include <utility>
#include <vector>

namespace veldrin::round {

namespace detail {
inline thread_local std::vector<std::function<void()>>* deferred = nullptr;
}

// Installed by a loop thread for as long as it runs its loop.
class Loop {
 public:
  Loop() { detail::deferred = &fns_; }
  ~Loop() {
    End();
    detail::deferred = nullptr;
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The round is over: runs what was put off, and what that puts off in turn.
  void End() {
    while (!fns_.empty()) {
      std::vector<std::function<void()>> now;
      now.swap(fns_);
      for (auto& fn : now) fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// True: `fn` runs at the end of this thread's round. False: this thread runs no loop, `fn` was
// not taken and the caller does the work now.
inline bool Defer(std::function<void()>&& fn) {
  if (!detail::deferred) return false;
  detail::deferred->push_back(std::move(fn));
  return true;
}

}  // namespace veldrin::round
