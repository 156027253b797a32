#include "toolchain/runner.h"

#include <re2/re2.h>

#include <cstring>
#include <thread>

#include "base/defer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/process.h"
#include "toolchain/patterns.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// Cuts the output of one child into lines and hands them out. Memory stays within the buffer,
// whatever the child prints: a line that does not fit even in kLineMax bytes is skipped up to
// its terminator, and reading goes on, so the child is never left blocked on a full pipe.
class LineReader {
 public:
  explicit LineReader(const LineBatchFn& onLines) : onLines_(onLines), buf_(kLineBufferStart) {}

  Status run(platform::ChildProcess& child) {
    for (;;) {
      makeRoom();
      auto r = child.read(buf_.data() + end_, buf_.size() - end_);
      if (!r) return r.error();
      if (r->kind == platform::ReadResult::Kind::end) break;
      if (r->kind != platform::ReadResult::Kind::data) continue;
      end_ += r->size;
      deliver(false);
      endBatch();
    }
    deliver(true);
    endBatch();
    return okStatus();
  }

 private:
  void makeRoom() {
    if (end_ < buf_.size()) return;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (buf_.size() < kLineMax) {
      buf_.resize(std::min(buf_.size() * 2, kLineMax));
    } else {
      // kLineMax bytes without a terminator: drop them and the rest of this line.
      skipping_ = true;
      begin_ = end_ = 0;
    }
  }

  void deliver(bool atEOF) {
    for (;;) {
      std::string_view data(buf_.data() + begin_, end_ - begin_);
      LineToken t = scanLinesCR(data, atEOF);
      if (!t.found) break;
      begin_ += t.advance;
      if (skipping_) {
        skipping_ = false;  // the end of the over-long line
        continue;
      }
      std::string_view line = trimEndSpacesTabs(t.token);
      if (line.empty()) continue;
      onLines_.line(line);
      batched_ = true;
    }
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // The end of a read that gave lines.
  void endBatch() {
    if (batched_ && onLines_.end) onLines_.end();
    batched_ = false;
  }

  const LineBatchFn& onLines_;
  bool batched_ = false;  // lines went out since the last end
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool skipping_ = false;  // inside a line longer than kLineMax
};

// What one watched run shares between its line tap and its watchdog.
struct RunState {
  Mutex mu;
  Clock::time_point lastActivity GUARDED_BY(mu) =
      Clock::now();  // when the activity key last changed
  bool stalled GUARDED_BY(mu) = false;
  // The reading thread's alone.
  std::vector<std::string> ring = std::vector<std::string>(kTailLines);  // the tail, circular
  std::size_t next = 0;   // where the next line goes in ring
  std::size_t count = 0;  // lines in ring

  std::vector<std::string> tail() const {
    std::vector<std::string> out;
    out.reserve(count);
    std::size_t first = (next + kTailLines - count) % kTailLines;
    for (std::size_t i = 0; i < count; ++i) out.push_back(ring[(first + i) % kTailLines]);
    return out;
  }
};

void watchdog(const Context::Ptr& ctx, RunState& st, std::chrono::nanoseconds stall) {
  const std::chrono::nanoseconds tick = stall / 10;
  Clock::time_point next = Clock::now() + tick;
  for (;;) {
    if (ctx->waitFor(next - Clock::now())) return;
    next += tick;
    {
      MutexLock lock(st.mu);
      if (Clock::now() - st.lastActivity <= stall) continue;
      st.stalled = true;
    }
    ctx->cancel();
    return;
  }
}

}  // namespace

// The activity key of a line: item name, "|", downloaded amount for a progress line, else the
// whole line. The activity pattern is compiled for Latin-1 (see patterns.cpp), so it matches
// byte by byte: an item name holding bytes that are not UTF-8 still makes a progress line.
//
// Most lines are no progress lines: those the quick test rules out never reach RE2. Asked for
// groups on a short line, RE2 goes straight to its backtracker; asked only whether the line
// matches, it uses its much faster DFA. So the groups are asked for only when the plain test
// has matched.
void activityKey(std::string_view line, std::string& key) {
  if (!mayHoldAmountAndTotal(line)) {
    key.assign(line);
    return;
  }
  const RE2& re = patterns().activity;
  const re2::StringPiece text(line.data(), line.size());
  re2::StringPiece item, amount;
  if (RE2::PartialMatch(text, re) && RE2::PartialMatch(text, re, &item, &amount)) {
    key.assign(item.data(), item.size());
    key += '|';
    key.append(amount.data(), amount.size());
  } else {
    key.assign(line);
  }
}

LineToken scanLinesCR(std::string_view data, bool atEOF) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' || data[i] == '\n') return {true, i + 1, data.substr(0, i)};
  }
  if (atEOF && !data.empty()) return {true, data.size(), data};
  return {};
}

Status Runner::run(const Context::Ptr& ctx, const LineFn& onLine, const std::string& configPath,
                   const cli::Args& args) const {
  return run(ctx, LineBatchFn{onLine, nullptr}, configPath, args);
}

Status Runner::run(const Context::Ptr& ctx, const LineBatchFn& onLines,
                   const std::string& configPath, const cli::Args& args) const {
  LineReader reader(onLines);
  return platform::runChild(ctx, cliPath_, cli::withConfig(configPath, args),
                            platform::Output::merged, *env_,
                            [&](platform::ChildProcess& child) { return reader.run(child); });
}

WatchedRun Runner::runWatched(const Context::Ptr& ctx, const LineFn& onLine,
                              const std::string& configPath, std::chrono::nanoseconds stall,
                              const cli::Args& args) const {
  return runWatched(ctx, LineBatchFn{onLine, nullptr}, configPath, stall, args);
}

WatchedRun Runner::runWatched(const Context::Ptr& ctx, const LineBatchFn& onLines,
                              const std::string& configPath, std::chrono::nanoseconds stall,
                              const cli::Args& args) const {
  auto runCtx = Context::withCancel(ctx);
  RunState st;  // its activity clock starts now

  std::thread dog;
  // Ends the watchdog on every way out, before st goes.
  Defer stop([&] {
    runCtx->cancel();
    if (dog.joinable()) dog.join();
  });
  if (stall > std::chrono::nanoseconds::zero()) {
    dog = env_->startThread([&] { watchdog(runCtx, st, stall); });
  }

  // The tap runs on this thread only, as does tail() at the end, so the tail and the last key
  // need no lock; what the watchdog reads (the key's last change) is published under the lock
  // once per read of the output, when a line of it changed the key.
  std::string key;   // reused for every line, so the tap allocates nothing in the steady state
  std::string last;  // the activity key of the most recent line
  bool changed = false;
  LineBatchFn tap;
  tap.line = [&](std::string_view line) {
    activityKey(line, key);
    if (key != last) {
      last.swap(key);
      changed = true;
    }
    st.ring[st.next].assign(line);
    st.next = (st.next + 1) % kTailLines;
    if (st.count < kTailLines) ++st.count;
    onLines.line(line);
  };
  tap.end = [&] {
    if (changed) {
      MutexLock lock(st.mu);
      st.lastActivity = Clock::now();
      changed = false;
    }
    if (onLines.end) onLines.end();
  };

  Status status = run(runCtx, tap, configPath, args);
  MutexLock lock(st.mu);
  if (!status && st.stalled) status = Error(ErrorKind::stalled, status.error().text());
  return {std::move(status), st.tail()};
}

Status Runner::captureInto(const Context::Ptr& ctx, const std::string& configPath,
                           const cli::Args& args, platform::Captured& out) const {
  return platform::runCaptureInto(ctx, cliPath_, cli::withConfig(configPath, args), out, *env_);
}

std::string cannotStartCLI(const Error& cause) {
  return "The system would not start the Arduino CLI: " + cause.text() +
         ". Close some programs and press Compile & Flash again.";
}

std::optional<std::string> notStartedSentence(const Status& run) {
  if (run || run.error().kind() != ErrorKind::noResources) return std::nullopt;
  return cannotStartCLI(run.error());
}

}  // namespace tw
