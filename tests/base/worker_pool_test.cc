#include "base/worker_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "support/threads.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Tasks that wait for each other all run: none waits for a free worker.
TEST(WorkerPoolTest, EveryTaskRunsAtOnceEvenWhenOthersBlock) {
  WorkerPool pool({.max_idle = 1});
  std::latch all_running(8);
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i) {
    pool.Run([&] {
      all_running.arrive_and_wait();
      ++done;
    });
  }
  for (int i = 0; i < 500 && done < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 8);
}

// One task after another reuses the same thread; after a burst, the
// threads beyond max_idle end at once and the rest at the idle time-out.
TEST(WorkerPoolTest, ThreadsAreReusedAndABurstLeavesNoneBehind) {
  // A runtime's own helper thread (ThreadSanitizer starts one with the
  // first thread) is there before the count.
  std::thread([] {}).join();
  size_t before = testing::ThreadsOfThisProcess();
  {
    WorkerPool pool({.max_idle = 2, .idle_timeout = 300ms});
    // Kernel thread ids: a new thread gets a new one, where a pthread id
    // may be that of an ended thread.
    std::set<pid_t> ran_on;
    for (int i = 0; i < 50; ++i) {
      std::promise<pid_t> id;
      pool.Run([&] { id.set_value(::gettid()); });
      ran_on.insert(id.get_future().get());
      std::this_thread::sleep_for(5ms);  // the worker is back waiting
    }
    EXPECT_LE(ran_on.size(), 5u);  // a thread per task would be 50

    std::latch burst(20);
    for (int i = 0; i < 20; ++i) pool.Run([&] { burst.arrive_and_wait(); });
    EXPECT_LE(testing::ThreadsOnceBelow(before + 3, 1s) - before, 2u);
    EXPECT_LE(testing::ThreadsOnceBelow(before + 1, 2s), before);  // the idle time-out
  }
}

}  // namespace
}  // namespace tarnwick
