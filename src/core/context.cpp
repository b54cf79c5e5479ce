#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_name.h"

namespace veldrin {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> ended{false};  // `done`, readable without the lock (asked once per piece read)
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  uint64_t runningID = 0;
  std::thread::id runningThread;
  // Our callback on the parent, removed once we end so a long-lived parent does not collect them.
  std::shared_ptr<State> parent;
  uint64_t parentCallbackID = 0;
  bool cancellable = true;  // false only for the root
  // Its entry with the deadline timer, when it has one: (deadline, a number of its own).
  using TimerKey = std::pair<Clock::time_point, uint64_t>;
  std::optional<TimerKey> timer;

  ~State();
  void cancel(const Error& why);
  uint64_t add(std::function<void()> fn, bool& alreadyDone);
  void remove(uint64_t id);
};

namespace {

// One thread for all deadlines; joined when the process exits. An entry goes as soon as its
// context ends or goes away: a finished request must not keep its context's memory until a
// deadline minutes away, nor wake this thread for a deadline later than the next one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(const Context::State::TimerKey& key, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable())
      thread_ = std::thread([this] {
        NameThisThread("veldrin-timer");
        run();
      });
    entries_.emplace(key, std::move(s));
    // Otherwise the thread wakes by then anyway. An entry that leaves does not move its wake-up,
    // so requests one after another with the same time limit do not wake it at all.
    if (key.first < wakeAt_) cv_.notify_one();
  }
  void Remove(const Context::State::TimerKey& key) {
    std::weak_ptr<Context::State> gone;  // freed outside the lock
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      gone = std::move(it->second);
      entries_.erase(it);
    }
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      // A copy: the entry may go while this waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        wakeAt_ = when;
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = it->second.lock();
      entries_.erase(it);
      if (!s) continue;
      lk.unlock();
      s->cancel(ErrDeadlineExceeded());
      s.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Context::State::TimerKey, std::weak_ptr<Context::State>> entries_;
  std::thread thread_;
  bool stop_ = false;
  // When the thread wakes next without being told; no later than the first entry's deadline.
  Clock::time_point wakeAt_ = Clock::time_point::max();
};

}  // namespace

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

void Context::State::cancel(const Error& why) {
  std::unique_lock lk(mu);
  if (done) return;
  done = true;
  err = why;
  ended.store(true, std::memory_order_release);
  cv.notify_all();
  // Run callbacks one at a time, outside the lock, so a callback may touch this context.
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    runningID = it->first;
    runningThread = std::this_thread::get_id();
    callbacks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    runningID = 0;
    cv.notify_all();
  }
  auto p = std::move(parent);
  auto pid = parentCallbackID;
  auto t = std::exchange(timer, std::nullopt);
  lk.unlock();
  if (p) p->remove(pid);
  if (t) DeadlineTimer::Get().Remove(*t);
}

Context::State::~State() {
  if (timer) DeadlineTimer::Get().Remove(*timer);
}

uint64_t Context::State::add(std::function<void()> fn, bool& alreadyDone) {
  std::lock_guard lk(mu);
  if (done) {
    alreadyDone = true;
    return 0;
  }
  alreadyDone = false;
  uint64_t id = nextID++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::State::remove(uint64_t id) {
  std::unique_lock lk(mu);
  if (callbacks.erase(id)) return;
  // Running right now on another thread: wait until it returns.
  cv.wait(lk, [&] { return runningID != id || runningThread == std::this_thread::get_id(); });
}

void CancelFunc::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->cancel(ErrCanceled());
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
CancelRegistration::~CancelRegistration() { Stop(); }
void CancelRegistration::Stop() {
  if (state_ && id_) static_cast<Context::State*>(state_.get())->remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  if (!parent.s_->cancellable) return {Context(s), CancelFunc(s)};
  std::weak_ptr<State> weak = s;
  bool parentDone = false;
  uint64_t id = parent.s_->add(
      [weak, p = parent.s_.get()] {
        if (auto c = weak.lock()) c->cancel(*p->err);
      },
      parentDone);
  if (parentDone) {
    s->cancel(*parent.Err());
  } else {
    std::lock_guard lk(s->mu);
    s->parent = parent.s_;
    s->parentCallbackID = id;
  }
  return {Context(s), CancelFunc(s)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent's earlier deadline governs
  auto r = WithCancel(parent);
  {
    std::lock_guard lk(r.ctx.s_->mu);
    r.ctx.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    r.ctx.s_->cancel(ErrDeadlineExceeded());
    return r;
  }
  static std::atomic<uint64_t> timers{0};
  const State::TimerKey key{deadline, timers.fetch_add(1, std::memory_order_relaxed) + 1};
  bool ended;
  {
    std::lock_guard lk(r.ctx.s_->mu);
    ended = r.ctx.s_->done;
    if (!ended) r.ctx.s_->timer = key;
  }
  if (ended) return r;  // the parent ended meanwhile
  DeadlineTimer::Get().Add(key, r.ctx.s_);
  // Ended while the entry went in: its removal may have come first.
  if (r.ctx.Done()) DeadlineTimer::Get().Remove(key);
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return s_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  bool already = false;
  CancelRegistration reg;
  if (!s_->cancellable) return reg;
  uint64_t id = s_->add(fn, already);
  if (already) {
    fn();
    return reg;
  }
  reg.state_ = s_;
  reg.id_ = id;
  return reg;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

}  // namespace veldrin
