/*
 * Checks that WorkerPool runs jobs on its own threads within the given limit, and refuses work
 * when its queue is full or it has stopped.
 */
#include "shell/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "testutil/tempdir.h"

namespace veldrin::shell {
namespace {

TEST(WorkerPool, RunsJobsOffTheCallingThreadAtMostNAtOnce) {
  WorkerPool pool(3, 100);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0}, done{0};
  // Fifty jobs fit the queue of 100 even if no worker has started yet.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      int now = ++running;
      int m = most.load();
      // A failed exchange reloads m with the current peak, so the loop ends once the peak is at
      // least now.
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return done == 50; }));
  EXPECT_LE(most.load(), 3);
  std::lock_guard lk(mu);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, RefusesWhenTheQueueIsFullAndAfterStop) {
  WorkerPool pool(1, 2);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    started = true;
    std::lock_guard wait(gate);
    ++ran;
  }));
  // Until the worker takes this job it fills one of the two queue places, and the second Submit
  // below could be refused.
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load(); }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // the one thread is busy and two wait
  // The gate must open before Stop, which joins the worker blocked on it.
  hold.unlock();
  pool.Stop();  // runs what was queued, then joins
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace veldrin::shell
