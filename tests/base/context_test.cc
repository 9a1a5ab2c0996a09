/*
 * Checks the tree of contexts: cancellation and deadlines flow from a context down to those
 * derived from it, never up, while value lookups walk from a context towards its ancestors. Copies
 * of a Context share one state, which lets another thread cancel it. The timing tests pair a long
 * wait with a much shorter upper bound, so a wait that merely ran out would fail.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  // The chain is root, child, valued, grandchild. Cancelling child has to pass through the
  // value-only link to reach grandchild.
  Context valued = Context::WithValue(child, "session", 7);
  Context grandchild = Context::WithCancel(valued);

  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(ErrorCode::kCanceled));
  EXPECT_TRUE(root.Err().ok());
}

TEST(ContextTest, ValueContextCannotCancelItsParent) {
  Context parent = Context::WithCancel(Context::Background());
  Context valued = Context::WithValue(parent, "k", 1);
  // A value context has no cancellation of its own to trigger, so this call must leave the parent
  // running. The same holds for the background context, which the whole process shares.
  valued.Cancel();
  EXPECT_FALSE(parent.Done());
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  EXPECT_TRUE(Context::WithCancel(parent).Done());
  EXPECT_TRUE(Context::WithTimeout(parent, 1h).Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  Context parent = Context::WithCancel(Context::Background());
  Context timed = Context::WithTimeout(parent, 30ms);
  // This context has no deadline of its own; it ends through its parent after 30ms and must report
  // the deadline error rather than a plain cancel.
  Context below = Context::WithCancel(timed);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(below.WaitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(below.Err().error().ToString(), "context deadline exceeded");
  EXPECT_TRUE(timed.Err().error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, EarlierParentDeadlineIsInherited) {
  Context parent = Context::WithTimeout(Context::Background(), 1h);
  // A child can shorten the time but not extend it: 2h under a 1h parent keeps the parent's exact
  // deadline, while 1min takes effect.
  Context later = Context::WithTimeout(parent, 2h);
  Context sooner = Context::WithTimeout(parent, 1min);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  // A timeout already in the past gives a context that is done from the start.
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), -1s).Done());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  // The lambda holds its own copy of ctx, and cancelling that copy wakes the wait on the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  // False means that the time ran out with the context still live.
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterUnregistering) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped_calls{0};
  CancelHook hook = ctx.OnCancel([&] { ++calls; });
  CancelHook dropped = ctx.OnCancel([&] { ++dropped_calls; });
  // The handle owns the registration, so releasing it before the cancel keeps its callback from
  // running. The other handle stays in scope, and its callback runs once despite two cancels.
  dropped.reset();
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  int immediate = 0;
  // Registering on a context that is already cancelled runs the callback before OnCancel returns,
  // which is why a plain int is enough here.
  CancelHook late = ctx.OnCancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
  // The background context can't be cancelled, so there is nothing to register and the handle is
  // null.
  EXPECT_EQ(Context::Background().OnCancel([] {}), nullptr);
}

TEST(ContextTest, ValuesResolveNearestFirst) {
  Context a = Context::WithValue(Context::Background(), "session", std::string("outer"));
  Context b = Context::WithCancel(a);
  Context c = Context::WithValue(b, "session", std::string("inner"));
  // b stores no value itself, so the lookup goes on to a. The result is a pointer, null when the
  // key is missing or the type differs.
  EXPECT_EQ(*b.ValueAs<std::string>("session"), "outer");
  EXPECT_EQ(*c.ValueAs<std::string>("session"), "inner");
  EXPECT_EQ(c.ValueAs<int>("session"), nullptr);  // wrong type
  EXPECT_EQ(c.Value("missing"), nullptr);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  Context root = Context::WithCancel(Context::Background());
  // Each child has an hour left on its deadline, so only the cancel can release it early while
  // root lives on.
  for (int i = 0; i < 10000; ++i) {
    Context turn = Context::WithTimeout(root, 1h);
    turn.Cancel();
  }
  root.Cancel();
  SUCCEED();  // leaks would show under the leak checker
}

}  // namespace
}  // namespace tarnwick
