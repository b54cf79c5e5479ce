/*
 * Checks cancellation trees, deadlines and cancel callbacks, with trees built from Background().
 * An end travels down from parent to child but not up, and Err() tells whether a cancel or a
 * deadline caused it. Deadlines of tens of milliseconds are meant to fire during a test, while the
 * 1h ones stand for deadlines that should still be pending when it finishes. The tests use real
 * timers and threads, so they order events with flags, waits and joins rather than with sleeps.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil/tempdir.h"

namespace veldrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithTheCanceledText) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_FALSE(grandchild.Err().has_value());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  // The grandchild has a 1h deadline of its own, yet it reports the cancel two levels up, because
  // that is what ended it.
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancel();  // idempotent
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // Atomic because the callback writes it on another thread while this one polls it.
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  ctx.Wait();
  // Waiters wake as the context ends; callbacks run right after, on the timer's thread.
  EXPECT_TRUE(testutil::WaitUntil([&] { return fired.load(); }));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

// A finished request's context must not stay in the timer (and in memory) until its deadline:
// at thousands of requests a second with minutes-long limits that was hundreds of megabytes.
TEST(Context, EndedOrDroppedContextsLeaveTheTimerAtOnce) {
  // The count covers the whole process, so the test compares against this starting value instead
  // of expecting zero.
  const size_t before = PendingDeadlines();
  {
    auto [kept, cancelKept] = Context::WithTimeout(Context::Background(), 1h);
    for (int i = 0; i < 1000; ++i) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
      // Odd rounds cancel explicitly; even rounds just let both objects go out of scope, giving
      // 500 of each kind.
      if (i % 2) cancel();  // cancelled, or only dropped
    }
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
    cancelParent();  // ends the child through its parent
    EXPECT_TRUE(child.Done());
    // Of the 1002 one-hour deadlines made so far only `kept` still counts: the loop's 1000 are
    // gone, and so is the child's, although the child itself is still in scope.
    EXPECT_EQ(PendingDeadlines(), before + 1);
    // The deadlines left still fire.
    auto [soon, cancelSoon] = Context::WithTimeout(Context::Background(), 20ms);
    soon.Wait();
    EXPECT_TRUE(Is(*soon.Err(), ErrDeadlineExceeded()));
  }
  EXPECT_EQ(PendingDeadlines(), before);
}

TEST(Context, ChildKeepsTheEarlierParentDeadline) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for 1h but takes the earlier of the two limits, so its deadline equals the
  // parent's 30ms one exactly.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
}

TEST(Context, WaitOnCancelledContextReturnsAtOnceAndCallbackRunsImmediately) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  // The bound separates an immediate return from one that sat out the 1h limit.
  EXPECT_LT(Clock::now() - start, 1s);
  // A plain bool is enough here: on an ended context the callback has run by the time OnCancel
  // returns.
  bool ran = false;
  auto reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
  // A child of a cancelled parent is born cancelled.
  auto [child, cancelChild] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  // False means the time ran out with the context still live.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, StoppedRegistrationDoesNotRunAndStopWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ranStopped = false;
  auto stopped = ctx.OnCancel([&] { ranStopped = true; });
  // Stopped before the cancel below, so this callback must not run at all.
  stopped.Stop();

  // A running callback, held until the thread that stops its registration is on its way into
  // Stop: when Stop returns, the callback has finished.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> entered{false}, finished{false}, finishedWhenStopReturned{false};
  auto reg = ctx.OnCancel([&] {
    entered = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopping; });
    lk.unlock();
    finished = true;
  });
  // The callback blocks until `stopping` is set, so cancelling gets its own thread; run here, it
  // could block the very code that has to release it.
  std::thread canceller([&, c = cancel] { c(); });
  // Without this wait Stop could come before the callback has started, and the test would not
  // cover a running one.
  EXPECT_TRUE(testutil::WaitUntil([&] { return entered.load(); }));
  std::thread stopper([&] {
    {
      // Set under the mutex the callback waits with, so the change cannot fall between its check
      // of the flag and its going to sleep and be missed.
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
    reg.Stop();
    // Read right after Stop returns: had Stop not waited for the callback, this could still be
    // false.
    finishedWhenStopReturned = finished.load();
  });
  stopper.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenStopReturned.load());
  EXPECT_FALSE(ranStopped);
}

TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    // Sized up front so that each thread assigns its own element and the vector does not
    // reallocate under them.
    std::vector<CancelRegistration> regs(8);
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i, c = ctx] { regs[i] = c.OnCancel([&] { count++; }); });
    ts.emplace_back([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    // Registrations race with the cancel, so some callbacks are in place before it and others
    // arrive after. Either way each runs once: a lost one would give fewer than 8, a repeated one
    // more.
    EXPECT_EQ(count.load(), 8);
  }
}

}  // namespace
}  // namespace veldrin
