// Cancellation contexts, arranged as a tree. A context ends when it is cancelled, when its
// deadline passes, or when its parent ends; it then stays ended and carries the reason as text
// ("context canceled" or "context deadline exceeded"). Everything that waits takes a context.
// All operations are thread-safe. Contexts are shared through Context::Ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Clock = std::chrono::steady_clock;

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  // A new root context with no deadline; it ends only through cancel().
  static Ptr background();
  // A child that ends with its parent or through its own cancel().
  static Ptr withCancel(const Ptr& parent);
  // A child that also ends when the given time has passed. Throws std::system_error when the
  // deadline thread, started by the first of these, cannot be started.
  static Ptr withTimeout(const Ptr& parent, Clock::duration limit);
  static Ptr withDeadline(const Ptr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and every descendant) with "context canceled"; no effect once ended.
  void cancel();
  bool done() const;
  // Empty while the context runs; afterwards the reason it ended.
  std::string err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or the limit passes; true when it has ended.
  bool waitFor(Clock::duration limit) const;

  // Registers fn to run once when the context ends. fn runs on the thread that ends the context,
  // or at once on the calling thread when the context has already ended. Keep it short.
  using CallbackId = std::uint64_t;
  CallbackId onDone(std::function<void()> fn);
  // Unregisters a callback. When this returns, the callback is not running and will never run.
  void removeOnDone(CallbackId id);

  // Used by the deadline timer; not for general use.
  void expire();

 private:
  struct PrivateTag {};

 public:
  explicit Context(PrivateTag) {}

 private:
  static Ptr makeChild(const Ptr& parent, std::optional<Clock::time_point> deadline);
  void finish(const std::string& reason);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId nextId_ = 1;
  bool runningCallbacks_ = false;
  std::thread::id runner_;
  Ptr parent_;
  CallbackId parentHook_ = 0;
};

}  // namespace tw
