/*
 * Drives a keyed job queue from the test thread, using flags and a promise to fix the moment at
 * which each job is running or still waiting. One test covers ordering and the backlog limit, the
 * other covers shutdown.
 */
#include "base/keyed_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(KeyedQueueTest, OrderPerKeyKeysSideBySideAndABoundedBacklog) {
  KeyedQueue queue(2, 3);
  std::mutex mu;
  std::vector<std::string> done;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    done.push_back(std::move(what));
  };
  // "a" blocks until "b" has run: the other key must not wait behind it.
  std::promise<void> b_ran;
  std::shared_future<void> b_done = b_ran.get_future().share();
  std::atomic<bool> a_started{false};
  ASSERT_TRUE(queue.Post("a", [&, b_done] {
    // Tells the test thread that a0 is running and no longer waiting, so a1 to a3 exactly fill the
    // backlog of three.
    a_started = true;
    EXPECT_EQ(b_done.wait_for(5s), std::future_status::ready);
    record("a0");
  }));
  while (!a_started) std::this_thread::sleep_for(1ms);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.Post("a", [&, i] { record("a" + std::to_string(i)); }));
  EXPECT_FALSE(queue.Post("a", [&] { record("dropped"); }));  // three already wait
  ASSERT_TRUE(queue.Post("b", [&] {
    // Recorded before the promise releases a0, which makes b0 first in the expected order.
    record("b0");
    b_ran.set_value();
  }));
  auto finished = [&] {
    std::lock_guard lock(mu);
    return done.size();
  };
  // Polls for at most about 5 s, so a lost job fails the comparison below instead of hanging.
  for (int i = 0; i < 500 && finished() < 5; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(done, (std::vector<std::string>{"b0", "a0", "a1", "a2", "a3"}));
}

TEST(KeyedQueueTest, StopDropsWhatWaitsAndWaitsForWhatRuns) {
  KeyedQueue queue(1, 10);
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(queue.Post("a", [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    ++ran;
  }));
  ASSERT_TRUE(queue.Post("a", [&] { ++ran; }));
  while (!started) std::this_thread::sleep_for(1ms);
  // Called only once the first job has started; earlier, that job could be dropped too and leave
  // the count at 0.
  queue.Stop();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(queue.Post("a", [&] { ++ran; }));
}

}  // namespace
}  // namespace tarnwick
