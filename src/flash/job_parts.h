// The part of a flash job that the job over many boards runs as well: the stages up to the
// compile, the stage the job is in, the clean-up, and the way a port is taken for an upload.
// job_parts.cpp defines them.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "flash/job_slot.h"
#include "base/line.h"
#include "base/mutex.h"
#include "base/result.h"
#include "doctor/upload_cause.h"
#include "console/console.h"
#include "flash/flash_request.h"
#include "flash/job_stream.h"
#include "monitor/port_owner.h"
#include "service/http.h"
#include "toolchain/cli_args.h"
#include "toolchain/runner.h"
#include "toolchain/toolchain.h"

namespace tw::flash {

// How a job ended: with a failure message, or with success (uploaded or compiled only).
struct Outcome {
  std::optional<std::string> failure;
  bool uploaded = false;
};

// The stage a job is in and whether the job has ended, under one lock: the page going away is
// seen on another thread, which reads both.
class StageMark {
 public:
  void enter(const char* name) EXCLUDES(mu_);
  // The console's line for a page that goes away now, or nothing once the job has ended.
  std::optional<std::string> cancelLine() const EXCLUDES(mu_);
  // Marks the job ended; returns the stage it was in.
  std::string end() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::string stage_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// The clean-up of a job, one member each; a job declares them in the order they are armed, so
// that they run in reverse.
class SlotRelease {  // lets the next job in
 public:
  explicit SlotRelease(JobSlot& slot) : slot_(slot) {}
  ~SlotRelease() { slot_.release(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  JobSlot& slot_;
};

class CancelWatch {  // the request context's callback, removed before the job goes
 public:
  CancelWatch(const Context::Ptr& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx->onDone(std::move(fn))) {}
  ~CancelWatch() { ctx_->removeOnDone(id_); }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  Context::Ptr ctx_;
  Context::CallbackId id_;
};

class OwnedContext {  // a context the job made, cancelled when the job goes
 public:
  OwnedContext() = default;
  ~OwnedContext() {
    if (ctx_) ctx_->cancel();
  }
  OwnedContext(const OwnedContext&) = delete;
  OwnedContext& operator=(const OwnedContext&) = delete;
  void set(Context::Ptr ctx) { ctx_ = std::move(ctx); }
  const Context::Ptr& get() const { return ctx_; }

 private:
  Context::Ptr ctx_;
};

class ScratchFolder {  // the sketch's scratch folder, removed when the job goes
 public:
  ScratchFolder() = default;
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  void set(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

// Where a job's pieces come from: the handler's objects.
struct JobSetup {
  Toolchain& toolchain;
  JobSlot& slot;
  Console& console;
  const Context::Ptr& appCtx;
  serial::PortOwner& ports;
  const doctor::HolderLookup& holderOf;
};

// One job once the slot is held, as a run of stages over member state: "tools", "core",
// "libraries", "compile", then the job's own "upload". Each stage has a gate, run before its step
// event, which may skip the stage or end the job, and an action, run under the stage's context.
// The stages "tools", "core" and "libraries" run under the job context (from the app's root
// context, so closing the page does not stop a download); "compile" and "upload" under the build
// context (from the request's context, so closing the page stops them).
class JobRun {
 public:
  JobRun(const JobSetup& setup, http::ResponseWriter& w, http::Request& r,
         const CheckedRequest& job);
  virtual ~JobRun() = default;
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

 protected:
  // What a gate or an action leaves: go on, skip this stage (a gate only), or end the job with
  // an outcome.
  struct Step {
    enum Kind { go, skip, end } kind = go;
    Outcome outcome;
  };
  static Step goOn() { return {}; }
  static Step endWith(Outcome o) { return {Step::end, std::move(o)}; }
  static Step failWith(std::string failure) { return endWith({std::move(failure), false}); }

  // Runs the stages in turn. Whichever way they end, an exception included, the job is marked
  // ended; returns how it ended, and the stage it was in then.
  Outcome runStages(std::string& endedIn);

  // What else ended the job. The program stopping ends every command: whatever failed then
  // failed for that (the failure is told as kStopped), and the console, which has said
  // "Stopping Tarnwick", says nothing more of the job. A compile or upload that the page
  // stopped failed for that too, and the console has said so already. A page that goes away
  // once the job has ended cancelled nothing.
  enum class Interruption { none, stopping, pageClosed };
  Interruption interruption(std::string_view stage) const;
  static constexpr const char* kStopped =
      "Tarnwick was stopped before the job ended. Start it again and press Compile & Flash.";
  // The failed done event of a job that cause ended or not: the failure, kStopped in its place
  // on a stop, and the console's line only when nothing interrupted the job.
  void endFailed(const std::string& failure, Interruption cause);

  // The job's own upload stage: its gate (before the step event) and its action.
  virtual Step uploadGate() = 0;
  virtual Step upload(const Context::Ptr& build) = 0;

  const JobSetup setup_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const CheckedRequest& job_;
  const flashReq& req_;
  // The clean-up, in the reverse of the order it runs in: the slot is let go last, after the
  // stream's last event.
  SlotRelease slot_;
  JobStream stream_;
  StageMark stage_;
  CancelWatch watch_;
  OwnedContext jobCtx_;
  ScratchFolder scratch_;
  OwnedContext buildCtx_;
  std::string sketch_;  // the sketch folder, once saved

 private:
  // One row of the table: the name of its step event, the context its action runs under, the
  // gate and the action.
  struct Stage {
    const char* name;
    OwnedContext JobRun::*ctx;
    Step (JobRun::*gate)();
    Step (JobRun::*action)(const Context::Ptr& ctx);
  };
  static const Stage kStages[];

  // The console's line when the page goes away mid-job (unless the job has ended or the whole
  // program is stopping); it is printed on the thread that sees the connection close.
  void pageWentAway();
  Step always() { return goOn(); }
  Step tools(const Context::Ptr& ctx);
  Step core(const Context::Ptr& ctx);
  Step librariesGate() { return {job_.libraries.empty() ? Step::skip : Step::go, {}}; }
  Step libraries(const Context::Ptr& ctx);
  // Saves the sketch and makes the build context; a page closed during the downloads ends the
  // job here, before the build starts.
  Step compileGate();
  Step compile(const Context::Ptr& ctx);
};

namespace parts {

// The failure of a command that did not succeed: the system's shortage when the CLI could not
// start at all, else advice, the stage's own sentence.
std::string commandFailure(const Status& run, const std::string& advice);
// The console's line when the page goes away while the job is in stage.
std::string cancelledLine(std::string_view stage);
// The failure message of a job that an exception ended.
std::string stoppedBy(std::exception_ptr e);
// Removes a folder and everything in it; a failed removal is ignored.
void removeFolder(const std::string& path);

// Everything that comes before an upload to port: the port owner closes a monitor open on it and
// keeps new ones off it while the hold lives. The error is the sentence of a port that must not
// be uploaded to.
Result<serial::PortOwner::UploadHold> takeUploadPort(serial::PortOwner& ports,
                                                     const std::string& port);

}  // namespace parts
}  // namespace tw::flash
