// The console's writer thread. Writing to standard output can block for as long as the reader
// pleases (a pipe nobody drains, a paused pager, a selection in a Windows console), so no job
// and no stop sequence writes there itself: they hand their bytes to a bounded queue that one
// thread of its own writes out, in the order they were handed over. When the queue backs up,
// progress frames are dropped first (the next one overwrites them anyway); ordinary lines are
// dropped only past a much larger bound, since losing console text is better than hanging.
// Dropped lines are not lost silently: once the writer catches up, one line
// "  (N lines not shown)" says how many there were.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "platform/env.h"

namespace tw {

class ConsoleWriter {
 public:
  enum class Kind { line, progress };
  // Bytes waiting in the queue (not counting the piece being written) past which a piece of
  // each kind is dropped. A piece that meets an empty queue is always taken.
  struct Limits {
    std::size_t progress = 16 * 1024;
    std::size_t line = 1024 * 1024;
  };

  // Writes through env's writeStdout on a thread that env starts; env must outlive the writer.
  ConsoleWriter(platform::Env& env, Limits limits);
  // Stops the thread once the piece it is writing is done; what is still queued is dropped.
  // Destroy a writer only when its Env's writeStdout is able to return.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues bytes to be written after everything queued before them. Never waits for the
  // console. False when the piece was dropped because the queue was full for its kind; a
  // dropped piece of lines counts its lines (at least one) for the notice.
  bool push(std::string bytes, Kind kind);
  // Waits up to limit until everything queued has been written. True when it has.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run();
  // Starts the thread unless it runs; a thread that cannot start now is tried again next time.
  void startLocked() REQUIRES(mu_);
  // Queues the notice of the dropped lines, if any, and starts counting again.
  void queueNoticeLocked() REQUIRES(mu_);

  platform::Env* const env_;
  Limits limits_;
  Mutex mu_;
  CondVar wake_;  // the thread: something queued, or stop
  CondVar idle_;  // flush: the queue has run empty
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t queued_ GUARDED_BY(mu_) = 0;        // bytes in queue_
  std::size_t droppedLines_ GUARDED_BY(mu_) = 0;  // lines dropped since the last notice
  bool writing_ GUARDED_BY(mu_) = false;          // the thread is inside writeStdout
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace tw
