#include "service/handler_pool.h"

#include <deque>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace tw::http {

struct HandlerPool::State {
  Mutex mu;
  CondVar handed;  // a task was handed to a waiting thread, or the pool stops
  CondVar ended;   // a task has ended
  // Handed over, not yet taken by a waiting thread.
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  unsigned idle GUARDED_BY(mu) = 0;     // waiting threads minus tasks.size()
  unsigned running GUARDED_BY(mu) = 0;  // tasks handed over and not yet ended
  bool stopping GUARDED_BY(mu) = false;

  // Waits up to kIdleTime for a task or the pool's stop.
  void awaitTask() REQUIRES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + kIdleTime;
    while (tasks.empty() && !stopping)
      if (!handed.waitUntil(mu, deadline)) return;
  }

  // A thread's life: its first task, then whatever is handed to it while it waits.
  static void serve(const std::shared_ptr<State>& self, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // lets go of what the task held before it counts as ended
      MutexLock lock(self->mu);
      --self->running;
      self->ended.notifyAll();
      if (self->stopping || self->idle >= kMaxIdleThreads) return;
      ++self->idle;
      self->awaitTask();
      if (!self->tasks.empty()) {
        // A claimed task (idle was lowered for it by run()).
        task = std::move(self->tasks.front());
        self->tasks.pop_front();
        continue;
      }
      --self->idle;
      return;
    }
  }
};

HandlerPool::HandlerPool() : state_(std::make_shared<State>()) {}

HandlerPool::~HandlerPool() {
  MutexLock lock(state_->mu);
  state_->stopping = true;
  state_->handed.notifyAll();
}

Status HandlerPool::run(std::function<void()> task) {
  {
    MutexLock lock(state_->mu);
    ++state_->running;
    if (state_->idle > 0) {
      // Claims one waiting thread; whichever waiting thread wakes first takes the task.
      --state_->idle;
      state_->tasks.push_back(std::move(task));
      state_->handed.notifyOne();
      return okStatus();
    }
  }
  try {
    std::thread([state = state_, task = std::move(task)]() mutable {
      State::serve(state, std::move(task));
    }).detach();
    return okStatus();
  } catch (const std::system_error& e) {
    MutexLock lock(state_->mu);
    --state_->running;
    state_->ended.notifyAll();
    return Error(std::string("Could not start a thread for the request: ") + e.what());
  }
}

void HandlerPool::waitIdle() {
  MutexLock lock(state_->mu);
  while (state_->running != 0) state_->ended.wait(state_->mu);
}

}  // namespace tw::http
