#include "console/console_writer.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace tw {

ConsoleWriter::ConsoleWriter(platform::Env& env, Limits limits) : env_(&env), limits_(limits) {}

ConsoleWriter::~ConsoleWriter() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wake_.notifyAll();
  if (thread.joinable()) thread.join();
}

bool ConsoleWriter::push(std::string bytes, Kind kind) {
  MutexLock lock(mu_);
  std::size_t room = kind == Kind::progress ? limits_.progress : limits_.line;
  if (queued_ > 0 && queued_ + bytes.size() > room) {
    if (kind == Kind::line)
      droppedLines_ += std::max<std::size_t>(1, std::count(bytes.begin(), bytes.end(), '\n'));
    return false;
  }
  // A line taken again after some were dropped: the notice goes ahead of it.
  if (kind == Kind::line) queueNoticeLocked();
  queued_ += bytes.size();
  queue_.push_back(std::move(bytes));
  startLocked();
  wake_.notifyOne();
  return true;
}

bool ConsoleWriter::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  if (!queue_.empty()) startLocked();
  while (!queue_.empty() || writing_)
    if (!idle_.waitUntil(mu_, deadline)) return queue_.empty() && !writing_;
  return true;
}

void ConsoleWriter::queueNoticeLocked() {
  if (droppedLines_ == 0) return;
  std::string notice = "  (" + std::to_string(droppedLines_) + " lines not shown)\n";
  droppedLines_ = 0;
  queued_ += notice.size();
  queue_.push_back(std::move(notice));
}

void ConsoleWriter::startLocked() {
  if (thread_.joinable()) return;
  try {
    thread_ = env_->startThread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had now (the process is at its limit): the bytes wait in the queue.
  }
}

void ConsoleWriter::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stop_ && queue_.empty()) wake_.wait(mu_);
    if (stop_) return;
    // Everything queued goes out in one write, each piece whole and in its order.
    std::string batch;
    if (queue_.size() == 1) {
      batch = std::move(queue_.front());
    } else {
      batch.reserve(queued_);
      for (const std::string& piece : queue_) batch += piece;
    }
    queue_.clear();
    queued_ = 0;
    writing_ = true;
    lock.unlock();
    env_->writeStdout(batch);
    lock.lock();
    writing_ = false;
    // Caught up: the lines dropped meanwhile are told of before the writer idles.
    if (queue_.empty()) queueNoticeLocked();
    if (queue_.empty()) idle_.notifyAll();
  }
}

}  // namespace tw
