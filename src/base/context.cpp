#include "base/context.h"

#include <map>

namespace tw {
namespace {

// One thread for all deadlines. It holds weak references, and a context that is dropped before its
// deadline takes its entry out, so that neither the entry nor the context's memory (which a weak
// reference to a make_shared object keeps allocated) outlives it: a job's three-hour deadline
// would otherwise hold on to every finished job's contexts for three hours.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives with the process
    return *timer;
  }

  void add(Context::Clock::time_point when, const std::weak_ptr<Context>& ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      // Marked started only once the thread runs: a thread that cannot be had now (the process
      // at its limit) throws to the caller, whose operation fails instead of running without
      // its deadline, and the next deadline tries again.
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    entries_.emplace(when, Entry{ctx.lock().get(), ctx});
    cv_.notify_one();
  }

  // Drops the entry of a context that is being destroyed, if it is still there.
  void remove(Context::Clock::time_point when, const Context* ctx) {
    std::weak_ptr<Context> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto [first, last] = entries_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.raw == ctx) {
        dropped = std::move(it->second.weak);
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        // A copy: while the lock is released, remove() may erase this entry.
        const Context::Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = first->second.weak;
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->expire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    const Context* raw;  // identifies the entry when its context is destroyed
    std::weak_ptr<Context> weak;
  };
  std::multimap<Context::Clock::time_point, Entry> entries_;
  bool started_ = false;
};

}  // namespace

Context::Ptr Context::background() { return std::make_shared<Context>(PrivateTag{}); }

Context::Ptr Context::withCancel(const Ptr& parent) { return makeChild(parent, std::nullopt); }

Context::Ptr Context::withTimeout(const Ptr& parent, Clock::duration limit) {
  return withDeadline(parent, Clock::now() + limit);
}

Context::Ptr Context::withDeadline(const Ptr& parent, Clock::time_point deadline) {
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  return makeChild(parent, deadline);
}

Context::Ptr Context::makeChild(const Ptr& parent, std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context>(PrivateTag{});
  child->deadline_ = deadline;
  if (parent) {
    child->parent_ = parent;
    std::weak_ptr<Context> weak = child;
    Context* raw = parent.get();
    child->parentHook_ = parent->onDone([weak, raw] {
      if (auto c = weak.lock()) c->finish(raw->err());
    });
  }
  if (deadline && !child->done()) {
    if (Clock::now() >= *deadline) {
      child->expire();
    } else {
      DeadlineTimer::instance().add(*deadline, child);
    }
  }
  return child;
}

Context::~Context() {
  if (parent_ && parentHook_) parent_->removeOnDone(parentHook_);
  if (deadline_) DeadlineTimer::instance().remove(*deadline_, this);
}

void Context::cancel() { finish(kCanceled); }

void Context::expire() { finish(kDeadlineExceeded); }

void Context::finish(const std::string& reason) {
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (!err_.empty()) return;
    err_ = reason.empty() ? kCanceled : reason;
    callbacks.swap(callbacks_);
    runningCallbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(mu_);
    runningCallbacks_ = false;
  }
  cv_.notify_all();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return !err_.empty();
}

std::string Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !err_.empty(); });
}

bool Context::waitFor(Clock::duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return !err_.empty(); });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (err_.empty()) {
      CallbackId id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(CallbackId id) {
  std::unique_lock lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // Already taken by finish(): wait until it has run, unless we are that very thread.
  if (runner_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !runningCallbacks_; });
  }
}

}  // namespace tw
