// The watched command runner: runs one Arduino CLI command with a configuration file, hands every
// line of its merged output to a line callback the moment it arrives, and optionally kills the
// command when its download activity stands still for too long. Runs are independent; each call
// blocks its caller, and every line callback of a run happens on the calling thread, one at a
// time, before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/line.h"
#include "base/result.h"
#include "platform/env.h"
#include "platform/process.h"
#include "toolchain/cli_args.h"

namespace tw {

// How many of the last lines a watched run keeps.
constexpr std::size_t kTailLines = 40;
// The line reader's buffer starts at kLineBufferStart and grows up to kLineMax, which is also the
// longest line it accepts, terminator included. A longer line is skipped up to its terminator.
constexpr std::size_t kLineBufferStart = 64 * 1024;
constexpr std::size_t kLineMax = 1024 * 1024;

// How a watched run ended, and the last at most kTailLines lines it handed out, oldest first.
// The status fails when the command could not start, exited non-zero or was killed; when the
// watchdog killed it, the error's kind is ErrorKind::stalled.
struct WatchedRun {
  Status status;
  std::vector<std::string> tail;
};

// One step of cutting buffered bytes into lines: with a CR or LF in data, the token is what comes
// before the first of them and advance counts the terminator too; at the end of input the rest is
// the last token; otherwise found is false and more input is needed.
struct LineToken {
  bool found = false;
  std::size_t advance = 0;
  std::string_view token;
};
LineToken scanLinesCR(std::string_view data, bool atEOF);

// The activity key of a line, into key (whose buffer is reused): item name, "|", downloaded
// amount for a progress line, else the whole line.
void activityKey(std::string_view line, std::string& key);

// A job's failure when the system would not start the CLI (an error of kind
// ErrorKind::noResources, whose text is the cause): "The system would not start the Arduino
// CLI: too many open files. Close some programs and press Compile & Flash again."
std::string cannotStartCLI(const Error& cause);
// cannotStartCLI's sentence for a run that failed because the system would not start the CLI;
// nothing for a run that succeeded or failed any other way.
std::optional<std::string> notStartedSentence(const Status& run);

// Runs the Arduino CLI of one layout. The children, and the watchdog threads of watched runs,
// start through the Env the runner was built with, which must outlive it. Immutable once built:
// any thread may use it, and runs are independent.
class Runner {
 public:
  Runner(std::string cliPath, platform::Env& env) : cliPath_(std::move(cliPath)), env_(&env) {}

  // Runs cliPath with "--config-file", configPath, then args. Each line of the child's standard
  // output and error (one stream, in the order written), cut at every CR or LF, with trailing
  // spaces and tabs removed, goes to onLine unless empty. When ctx ends, the child's whole
  // process group is killed. The error is the start failure, or the exit status ("exit status 1"
  // for a killed child); an ended ctx fails at once without starting anything. The call returns
  // at most about ChildProcess::kExitGrace after the child's end (or its killing), even when a
  // process that left its group keeps the output open and goes on writing.
  Status run(const Context::Ptr& ctx, const LineFn& onLine, const std::string& configPath,
             const cli::Args& args) const;
  // run, with onLines.end called after the lines of each read of the output.
  Status run(const Context::Ptr& ctx, const LineBatchFn& onLines, const std::string& configPath,
             const cli::Args& args) const;

  // run with an activity watch: when stall > 0 and no line has changed the activity key for
  // longer than stall (noticed within stall / 10), the command is killed and the error's kind is
  // ErrorKind::stalled (its text is what run gives for a killed command). A
  // progress line's key is its item name and downloaded amount; any other line's key is the
  // line. The watchdog's thread starts (through the Env) before the child; when it cannot
  // start, the std::system_error passes on and nothing was started.
  WatchedRun runWatched(const Context::Ptr& ctx, const LineFn& onLine,
                        const std::string& configPath, std::chrono::nanoseconds stall,
                        const cli::Args& args) const;
  // runWatched, with onLines.end called after the lines of each read of the output.
  WatchedRun runWatched(const Context::Ptr& ctx, const LineBatchFn& onLines,
                        const std::string& configPath, std::chrono::nanoseconds stall,
                        const cli::Args& args) const;

  // Runs cliPath with "--config-file", configPath, then args, and captures its output as
  // platform::runCaptureInto does: what the child wrote stays in out whatever the outcome.
  Status captureInto(const Context::Ptr& ctx, const std::string& configPath, const cli::Args& args,
                     platform::Captured& out) const;

  platform::Env& env() const { return *env_; }

 private:
  std::string cliPath_;
  platform::Env* env_;
};

}  // namespace tw
