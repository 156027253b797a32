/*
 * Drives a tree of contexts through cancellation, deadlines, waits and callbacks. An end travels
 * from a parent to its descendants and not back up, and each context reports the reason as text,
 * empty while it still runs. The limits of 5 s are only upper bounds that keep a failing test from
 * hanging.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using tw::Context;

TEST(Context, CancelEndsItAndItsChildrenWithCanceledText) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());
  EXPECT_EQ(grandchild->err(), "");
  root->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(grandchild->err(), "context canceled");
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(root->done());
}

TEST(Context, DeadlineEndsWithDeadlineTextAndReachesChildren) {
  auto root = Context::background();
  auto timed = Context::withTimeout(root, 30ms);
  auto child = Context::withCancel(timed);
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_EQ(timed->err(), "context deadline exceeded");
  EXPECT_EQ(child->err(), "context deadline exceeded");
  EXPECT_FALSE(root->done());
}

TEST(Context, ChildDeadlineNeverOutlivesParentDeadline) {
  auto root = Context::background();
  auto parent = Context::withTimeout(root, 20ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  // The child asked for 1 h but gets the parent's very time point, so the two cannot end at
  // different moments.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto root = Context::background();
  root->cancel();
  auto child = Context::withTimeout(root, 1h);
  EXPECT_EQ(child->err(), "context canceled");
  // A negative timeout puts the deadline in the past, so the context has ended before anyone waits
  // on it.
  auto late = Context::withTimeout(Context::background(), -1s);
  EXPECT_EQ(late->err(), "context deadline exceeded");
}

TEST(Context, WaitForReturnsFalseOnLimitAndTrueOnceEnded) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx->waitFor(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_TRUE(ctx->waitFor(5s));
  t.join();
  ctx->wait();  // returns at once once ended
}

TEST(Context, CallbacksRunOnceOnEndAndAtOnceWhenAlreadyEnded) {
  auto ctx = Context::background();
  int runs = 0;
  ctx->onDone([&] { ++runs; });
  auto removed = ctx->onDone([&] { runs += 100; });
  // Taken off before the end, so its 100 must not show: the first callback gives 1, and the one
  // added after the end runs at once and makes it 11.
  ctx->removeOnDone(removed);
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(runs, 1);
  ctx->onDone([&] { runs += 10; });
  EXPECT_EQ(runs, 11);
}

TEST(Context, RemoveWaitsForARunningCallback) {
  auto ctx = Context::background();
  std::atomic<bool> entered{false}, finished{false};
  auto id = ctx->onDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx->cancel(); });
  while (!entered) std::this_thread::yield();
  // The callback is still in its 50 ms sleep here, so finished can be true on the next line only
  // if removal blocks until the callback returns.
  ctx->removeOnDone(id);
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, DroppedChildUnhooksFromParent) {
  auto root = Context::background();
  // Each child is a temporary that dies with its statement; the cancel below must then reach none
  // of the 1000.
  for (int i = 0; i < 1000; ++i) Context::withTimeout(root, 1h);
  int runs = 0;
  root->onDone([&] { ++runs; });
  root->cancel();
  EXPECT_EQ(runs, 1);
}
