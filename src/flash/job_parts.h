// The pieces of the flash job that the job over many boards runs as well: its CLI steps, its
// sentences, and the way a port is taken for an upload. flash_job.cpp defines them.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/line.h"
#include "base/mutex.h"
#include "base/result.h"
#include "monitor/port_owner.h"
#include "toolchain/cli_args.h"
#include "toolchain/runner.h"
#include "toolchain/toolchain.h"

namespace tw::flash::parts {

// A CLI command without a stall watch: whether it succeeded, or why it could not start.
Status runCommand(const Runner& runner, const Context::Ptr& ctx, const LineFn& onLine,
                  const std::string& config, const cli::Args& args);
// The failure of a command that did not succeed: the system's shortage when the CLI could not
// start at all, else advice, the stage's own sentence.
std::string commandFailure(const Status& run, const std::string& advice);
// The "libraries" stage: the library index when it is missing, then each library in turn.
void installLibraries(const Toolchain& toolchain, const Context::Ptr& jobCtx, const LineFn& onLine,
                      const std::vector<std::string>& libraries);
// The console's line when the page goes away while the job is in stage.
std::string cancelledLine(std::string_view stage);

// The stage a job is in and whether it has ended, set by the job's thread and read by the
// thread that sees the page go away mid-job.
class JobStage {
 public:
  void enter(std::string name) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stage_ = std::move(name);
  }
  void end() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ended_ = true;
  }
  // The console's line for a page gone in the current stage; none once the job has ended.
  std::optional<std::string> cancelledLine() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (ended_) return std::nullopt;
    return parts::cancelledLine(stage_);
  }

 private:
  mutable Mutex mu_;
  std::string stage_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// The failure message of a job that an exception ended.
std::string stoppedBy(std::exception_ptr e);
// The failure messages of a sketch that would not compile and of a page closed during the
// downloads.
std::string compileFailed();
std::string pageClosed();
// Removes a folder and everything in it; a failed removal is ignored.
void removeFolder(const std::string& path);

// Everything that comes before an upload to port: the port owner closes a monitor open on it and
// keeps new ones off it while the hold lives. The error is the sentence of a port that must not
// be uploaded to.
Result<serial::PortOwner::UploadHold> takeUploadPort(serial::PortOwner& ports,
                                                     const std::string& port);

}  // namespace tw::flash::parts
