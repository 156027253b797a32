// The job event stream: the body of a POST /flash response, one compact JSON object per line
// ("application/x-ndjson"), each line flushed to the client the moment it is written. A
// JobStream belongs to one job and lives in the job's request; it also mirrors the events on the
// console in short form and thins out download progress (at most one event per item every
// 700 ms, the item's "100.00%" line excepted).
//
// emit, step and fail may be called from any thread; the stream lock keeps the lines of two
// events apart. onLine and the batch callbacks keep relay state without a lock: the job calls
// them from one thread at a time (its own thread between commands, a command's output reader
// while the command runs), and a batch is handed over before the command's run returns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_write.h"
#include "base/line.h"
#include "base/mutex.h"
#include "console/console.h"
#include "platform/env.h"
#include "service/http.h"

namespace tw::flash {

// The job's events are the stream events of the one JSON writer.
using json::Event;

// The item name of a download-progress line (the text before its amount, trimmed of white
// space), or nullopt when the line is not one.
std::optional<std::string> progressKey(std::string_view line);

// Which lines of a command's output become events, for one relay of that output: every line
// that is not download progress; of the progress lines, none that repeats the last line let
// through, and at most one per item every kHold, the item's "100.00%" line excepted. The hold
// is timed by env's clock; env must outlive the thinner.
class ProgressThinner {
 public:
  static constexpr std::chrono::milliseconds kHold{700};

  // What becomes of one line: a log event, a progress event of item key, or nothing.
  struct Verdict {
    enum Kind { log, progress, held } kind;
    std::string key;  // the item, for a progress line
  };

  explicit ProgressThinner(platform::Env& env) : env_(&env) {}
  Verdict take(std::string_view line);

 private:
  platform::Env* env_;
  std::string lastLine_;
  std::string lastKey_;
  std::optional<std::chrono::steady_clock::time_point> lastKeyAt_;
};

class JobStream {
 public:
  // Opens the stream: sets "Content-Type" to "application/x-ndjson" and writes nothing, so that
  // the status and the headers go out with the first event. The events are mirrored on console;
  // env's clock times the progress hold; env must outlive the stream.
  JobStream(http::ResponseWriter& w, Console& console, platform::Env& env);
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  // Writes one event line and flushes it. A failed write is ignored: the event is lost.
  void emit(const Event& event) EXCLUDES(mu_);
  // Writes whole event lines, serialised already, as one piece and flushes them: one hand-over
  // and one chunk for all of them. Nothing when empty.
  void emitLines(std::string_view lines) EXCLUDES(mu_);
  // Announces a stage: the step event, then "  > name" on the console.
  void step(std::string_view name);
  // Ends the job with a failure: the failed done event, then "  x message" on the console.
  void fail(std::string_view message);
  // The job's line callback: relays one output line as a log or progress event.
  void onLine(std::string_view line);
  // onLine as a line callback bound to this stream.
  LineFn lineFn() {
    return [this](std::string_view line) { onLine(line); };
  }
  // The same relay for a command's output, a read at a time: the events of one read's lines
  // are gathered and go to the client as one piece (one hand-over, one chunk) at the read's
  // end; the progress hold still applies to each line.
  LineBatchFn lineBatchFn() {
    return {[this](std::string_view line) { relay(line, true); }, [this] { endBatch(); }};
  }

 private:
  http::ResponseWriter& w_;
  Console& console_;
  // The log event of a line, the one event a compile sends by the million, serialised straight
  // into wire_ (the same bytes as emit(Event::log(line))).
  void emitLog(std::string_view line) EXCLUDES(mu_);
  // onLine's work; a batched line's event goes into batch_ instead of to the writer.
  void relay(std::string_view line, bool batched);
  // Hands batch_ to the writer and ends the console's progress line when a log line came last.
  void endBatch() EXCLUDES(mu_);

  Mutex mu_;                          // the stream lock
  std::string wire_ GUARDED_BY(mu_);  // the log event being sent
  // Relay state, touched by onLine alone.
  ProgressThinner thin_;
  std::string batch_;         // the events of the current read's lines
  bool consoleDone_ = false;  // a batched log line is owed the console's done()
};

}  // namespace tw::flash
