#pragma once
// Cancellation and deadlines, passed to every blocking call. A context is a cheap handle; children
// are cancelled with their parent. Cancel callbacks let blocking I/O (curl, gRPC) wake up promptly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace veldrin {

// "context canceled" and "context deadline exceeded", recognised by identity.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

using Clock = std::chrono::steady_clock;

// Deadlines the timer still watches; a context that ended or went away has none there.
size_t PendingDeadlines();

class Context;

// Cancels its context when called. Safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct Impl;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Registration of a cancel callback. Destroying it (or Stop) unregisters the callback and, when
// the callback is running on another thread at that moment, waits for it to return, so the
// callback never touches what its owner has destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Stop();

 private:
  friend class Context;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // `fn` must not block for long: it runs on the cancelling thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits until the context ends or `d` passes. True when the context ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Waits until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace veldrin
