// The threads that run request handlers. A handler may block for hours (a board package
// download), so every task gets a thread at once, never a place in a queue: an idle thread when
// there is one, else a new one. A thread whose task has returned waits up to kIdleTime for the
// next task before it ends, and at most kMaxIdleThreads wait at a time; waiting is a block on a
// condition variable, so nothing runs while the program is idle. Thread-safe. The threads share
// the pool's state with it, so the pool may go while its last threads are still ending.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"

namespace tw::http {

class HandlerPool {
 public:
  static constexpr std::chrono::seconds kIdleTime{1};
  static constexpr unsigned kMaxIdleThreads = 16;

  HandlerPool();
  // Idle threads end now; threads still running a task end when it returns. Waits for nothing.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a thread of its own. An error, and task not run, when no thread can be started
  // (the process at its limit).
  Status run(std::function<void()> task);

  // Blocks until no task is running. What a task held is released before it counts as ended.
  void waitIdle();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tw::http
