#include "service/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using tw::http::HandlerPool;
using twtest::Event;

// A task that blocks never holds up the next one, and the pool may go while a task still runs.
TEST(HandlerPool, ATaskNeverWaitsBehindABlockedOne) {
  Event release, blockedEnded, otherRan;
  {
    HandlerPool pool;
    ASSERT_TRUE(pool.run([&] {
                      release.wait(10s);
                      blockedEnded.set();
                    })
                    .ok());
    ASSERT_TRUE(pool.run([&] { otherRan.set(); }).ok());
    EXPECT_TRUE(otherRan.wait(5s));
    EXPECT_FALSE(blockedEnded.isSet());
  }
  release.set();
  EXPECT_TRUE(blockedEnded.wait(5s));
}

// Sets a flag when it is destroyed, a moment after its destruction begins.
struct SlowToRelease {
  explicit SlowToRelease(std::atomic<bool>& flag) : gone(flag) {}
  SlowToRelease(const SlowToRelease&) = delete;
  std::atomic<bool>& gone;
  ~SlowToRelease() {
    std::this_thread::sleep_for(100ms);
    gone = true;
  }
};

// waitIdle returns once every task has returned and what it held is gone, so that an owner
// waiting for it may tear down what the tasks used.
TEST(HandlerPool, WaitIdleReturnsOnlyOnceEveryTaskAndWhatItHeldIsGone) {
  HandlerPool pool;
  pool.waitIdle();  // nothing running: returns at once
  Event started, release;
  std::atomic<bool> returned{false}, released{false};
  auto held = std::make_shared<SlowToRelease>(released);
  ASSERT_TRUE(pool.run([&, held = std::move(held)] {
                    started.set();
                    release.wait(10s);
                    std::this_thread::sleep_for(50ms);
                    returned = true;
                  })
                  .ok());
  ASSERT_TRUE(started.wait(5s));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release.set();
  });
  pool.waitIdle();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(released.load());
  releaser.join();
}

// A thread whose task has returned takes the next task (the system may give a new thread the
// id of one that has ended, so the thread is told by a mark of its own).
TEST(HandlerPool, ReusesTheThreadOfAFinishedTask) {
  thread_local int mark = 0;
  HandlerPool pool;
  int seen = -1;
  ASSERT_TRUE(pool.run([] { mark = 1; }).ok());
  pool.waitIdle();
  ASSERT_TRUE(pool.run([&] { seen = mark; }).ok());
  pool.waitIdle();
  EXPECT_EQ(seen, 1);
}

}  // namespace
