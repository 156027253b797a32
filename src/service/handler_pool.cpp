#include "service/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tw::http {

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable handed;  // a task was handed to a waiting thread, or the pool stops
  std::condition_variable ended;   // a task has ended
  std::deque<std::function<void()>> tasks;  // handed over, not yet taken by a waiting thread
  unsigned idle = 0;                        // waiting threads minus tasks.size()
  unsigned running = 0;                     // tasks handed over and not yet ended
  bool stopping = false;

  // A thread's life: its first task, then whatever is handed to it while it waits.
  static void serve(const std::shared_ptr<State>& self, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // lets go of what the task held before it counts as ended
      std::unique_lock lock(self->mu);
      --self->running;
      self->ended.notify_all();
      if (self->stopping || self->idle >= kMaxIdleThreads) return;
      ++self->idle;
      self->handed.wait_for(lock, kIdleTime,
                            [&] { return !self->tasks.empty() || self->stopping; });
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
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->handed.notify_all();
}

Status HandlerPool::run(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
    if (state_->idle > 0) {
      // Claims one waiting thread; whichever waiting thread wakes first takes the task.
      --state_->idle;
      state_->tasks.push_back(std::move(task));
      state_->handed.notify_one();
      return okStatus();
    }
  }
  try {
    std::thread([state = state_, task = std::move(task)]() mutable {
      State::serve(state, std::move(task));
    }).detach();
    return okStatus();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state_->mu);
    --state_->running;
    state_->ended.notify_all();
    return Error(std::string("Could not start a thread for the request: ") + e.what());
  }
}

void HandlerPool::waitIdle() {
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace tw::http
