// Console output. Everything the program prints goes to one Console, which main builds and hands
// to whoever prints: the job stream, the flash handler and the many-board job, the port
// listing, the CLI installer, the designer log and main itself. One overwritable progress line
// (carriage return, four spaces, a 74-character field) is kept with its own throttle under the
// console's lock (consoleMu); every other line is printed whole with printLine. Nothing here waits
// for the console: in the program the sink is the writer thread's queue (console_writer.h), which
// drops progress frames, and past a large bound lines too, rather than let a stuck console stall a
// job. Control characters in the text (C0, DEL, C1) are shown as "?" and bytes that are not UTF-8
// as U+FFFD; the only control bytes written are the progress line's leading CR and the newlines.
// Any thread may call the members.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "console/console_writer.h"
#include "platform/env.h"

namespace tw {

class Console {
 public:
  // Takes one piece of console bytes without waiting for the console (ConsoleWriter::push in the
  // program); false when it dropped the piece. Called by the printing thread, one piece at a
  // time for the progress line, but from any number of threads at once for whole lines.
  using Sink = std::function<bool(std::string bytes, ConsoleWriter::Kind kind)>;

  // env's clock times the progress throttle; env must outlive the console.
  Console(Sink sink, platform::Env& env) : sink_(std::move(sink)), env_(&env) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Prints one line followed by a newline, without taking the progress lock.
  void printLine(std::string_view line);
  // Shows a download-progress line, at most one per second unless it holds "100.00%". name is
  // the item name the line starts with, when known: a line too long for the field loses the end
  // of its name (marked by an ellipsis) rather than its amount and percentage.
  void progress(std::string_view line, std::string_view name = {});
  // Prints a failure as one line, "  x " and the message, after ending a pending progress line.
  void failure(std::string_view message);
  // Ends a pending progress line with a newline; otherwise writes nothing.
  void done();

 private:
  const Sink sink_;
  platform::Env* const env_;
  Mutex mu_;  // consoleMu: the progress line's state below
  // The zero time, so that the first progress line is always due.
  std::chrono::steady_clock::time_point lastProgressAt_ GUARDED_BY(mu_){};
  bool progressPending_ GUARDED_BY(mu_) = false;
};

}  // namespace tw
