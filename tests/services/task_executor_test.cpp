/*
 * Drives a pool of worker threads through the handles that submit returns, which are waited on,
 * withdrawn or given callbacks. Event flags hold a worker inside a job, so that the state of the
 * jobs queued behind it is known when it is checked. Together the tests fix the start order, the
 * limit on parallel runs, the point up to which a run can be withdrawn, and what shutdown does to
 * queued and running work.
 */
#include "app/services/task_executor.h"

#include "app/domain/event_flag.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velko::services {
namespace {

using namespace std::chrono_literals;

TEST(TaskExecutor, RunsInSubmissionOrderWithOneWorker) {
  TaskExecutor pool(0);  // below 1 means one worker
  EXPECT_EQ(pool.max_workers(), 1);
  std::mutex m;
  std::vector<int> order;
  std::vector<RunHandle> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(pool.submit([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    }));
  }
  for (auto& h : handles) h.wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskExecutor, StartsRunsFirstInFirstOutAndNeverMoreThanItsWorkers) {
  TaskExecutor pool(3);
  std::atomic<int> running{0}, peak{0};
  std::mutex m;
  std::vector<int> started;
  std::set<std::string> names;
  EventFlag gate;
  std::vector<RunHandle> handles;
  for (int i = 0; i < 12; ++i) {
    handles.push_back(pool.submit([&, i] {
      const int now = ++running;
      int seen = peak.load();
      // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once
      // another thread has stored a value at least as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Sixteen bytes is the Linux limit for a thread name with its terminator, and
      // "velko-download0" with its 15 characters just fits.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(m);
        started.push_back(i);
        names.insert(name);
      }
      // Nobody sets this flag, so it acts as a 20 ms pause that makes runs overlap and brings all
      // three workers into play.
      gate.wait_for(20ms);
      --running;
    }));
  }
  for (auto& h : handles) EXPECT_TRUE(h.wait_for(10s));
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(names, (std::set<std::string>{"velko-download0", "velko-download1", "velko-download2"}));
  // The first three may start in any order among themselves; after that a run only starts
  // once every earlier run has.
  ASSERT_EQ(started.size(), 12u);
  // Two other workers may record later runs first, so position 3 can hold run 1 but not run 0.
  for (std::size_t k = 3; k < started.size(); ++k) EXPECT_GE(started[k], static_cast<int>(k) - 2);
}

TEST(TaskExecutor, WithdrawsOnlyRunsThatHaveNotStarted) {
  TaskExecutor pool(1);
  EventFlag entered, release;
  RunHandle first = pool.submit([&] {
    entered.set();
    release.wait();
  });
  bool second_ran = false;
  RunHandle second = pool.submit([&] { second_ran = true; });
  // Once the first job is inside, the only worker is taken and the second run is certain to be
  // still queued.
  ASSERT_TRUE(entered.wait_for(5s));
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(first.cancel());
  EXPECT_TRUE(second.cancel());
  EXPECT_TRUE(second.cancel());  // stays withdrawn
  EXPECT_TRUE(second.done());
  EXPECT_TRUE(second.cancelled());
  release.set();
  first.wait();
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(first.cancel());
  pool.shutdown();
  EXPECT_FALSE(second_ran);
}

TEST(TaskExecutor, DoneCallbacksSeeTheRunEndedAndRunOnTheEndingThread) {
  TaskExecutor pool(1);
  EventFlag release;
  RunHandle run = pool.submit([&] { release.wait(); });
  std::atomic<bool> saw_done{false};
  std::thread::id callback_thread;
  EventFlag called;
  run.add_done_callback([&] {
    saw_done = run.done();
    callback_thread = std::this_thread::get_id();
    called.set();
  });
  release.set();
  ASSERT_TRUE(called.wait_for(5s));
  EXPECT_TRUE(saw_done.load());
  EXPECT_NE(callback_thread, std::this_thread::get_id());

  // Added after the end: runs at once on the adding thread.
  std::thread::id late_thread;
  run.add_done_callback([&] { late_thread = std::this_thread::get_id(); });
  EXPECT_EQ(late_thread, std::this_thread::get_id());

  // A throwing callback or job harms nothing.
  RunHandle throwing = pool.submit([] { throw std::runtime_error("boom"); });
  throwing.add_done_callback([] { throw 1; });
  EXPECT_TRUE(throwing.wait_for(5s));
  // The pool has a single worker, so this run can finish only if that thread survived both
  // exceptions.
  EXPECT_TRUE(pool.submit([] {}).wait_for(5s));
}

TEST(TaskExecutor, ShutdownWithdrawsQueuedRunsJoinsAndRefusesNewOnes) {
  TaskExecutor pool(1);
  EventFlag entered, release;
  RunHandle busy = pool.submit([&] {
    entered.set();
    // The flag is never set; the job ends by its timeout, which lets the joining shutdown below
    // return.
    release.wait_for(200ms);
  });
  RunHandle queued = pool.submit([] {});
  std::atomic<bool> withdrawn_callback{false};
  queued.add_done_callback([&] { withdrawn_callback = true; });
  ASSERT_TRUE(entered.wait_for(5s));
  pool.shutdown(false);
  EXPECT_TRUE(queued.cancelled());
  EXPECT_TRUE(withdrawn_callback.load());
  EXPECT_FALSE(busy.done());
  EXPECT_THROW(pool.submit([] {}), std::runtime_error);
  pool.shutdown(true);
  EXPECT_TRUE(busy.done());
}

TEST(TaskExecutor, CancelRacingPickUpEitherRunsOrWithdrawsExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    TaskExecutor pool(2);
    std::atomic<int> ran{0};
    std::vector<RunHandle> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(pool.submit([&] { ++ran; }));
    int withdrawn = 0;
    for (auto& h : handles) withdrawn += h.cancel() ? 1 : 0;
    pool.shutdown(true);
    int cancelled = 0;
    for (auto& h : handles) {
      EXPECT_TRUE(h.done());
      cancelled += h.cancelled() ? 1 : 0;
    }
    EXPECT_EQ(withdrawn, cancelled);
    // Each of the 8 runs must land on one side: 3 withdrawn means exactly 5 ran.
    EXPECT_EQ(ran.load() + cancelled, 8);
  }
}

}  // namespace
}  // namespace velko::services
