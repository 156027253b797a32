#include "flash/job_parts.h"

#include <chrono>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "flash/flash_job.h"
#include "platform/fs_path.h"
#include "platform/serial.h"

namespace tw::flash {
namespace {

constexpr const char* kIndexFirstTime =
    "Getting the Arduino library list (first time only)\xe2\x80\xa6";
constexpr const char* kIndexFailed = "Could not get the library list. Check your internet.";
constexpr const char* kPageClosed =
    "Download finished. The page was closed, so press Compile & Flash again.";
constexpr const char* kCompileFailed = "The code did not compile. The lines above show why.";

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::fsPath(path), ec) && !ec;
}

// A CLI command without a stall watch; only whether it succeeded, or why it could not start,
// counts here. The output goes a line at a time, or a read at a time.
Status runCLI(const Runner& runner, const Context::Ptr& ctx, const LineFn& onLine,
              const std::string& config, const cli::Args& args) {
  return runner.runWatched(ctx, onLine, config, std::chrono::seconds(0), args).status;
}
Status runCLI(const Runner& runner, const Context::Ptr& ctx, const LineBatchFn& onLines,
              const std::string& config, const cli::Args& args) {
  return runner.runWatched(ctx, onLines, config, std::chrono::seconds(0), args).status;
}

}  // namespace

void StageMark::enter(const char* name) {
  MutexLock lock(mu_);
  stage_ = name;
}

std::optional<std::string> StageMark::cancelLine() const {
  MutexLock lock(mu_);
  if (ended_) return std::nullopt;
  return parts::cancelledLine(stage_);
}

std::string StageMark::end() {
  MutexLock lock(mu_);
  ended_ = true;
  return stage_;
}

ScratchFolder::~ScratchFolder() {
  if (!path_.empty()) parts::removeFolder(path_);
}

const JobRun::Stage JobRun::kStages[] = {
    {"tools", &JobRun::jobCtx_, &JobRun::always, &JobRun::tools},
    {"core", &JobRun::jobCtx_, &JobRun::always, &JobRun::core},
    {"libraries", &JobRun::jobCtx_, &JobRun::librariesGate, &JobRun::libraries},
    {"compile", &JobRun::buildCtx_, &JobRun::compileGate, &JobRun::compile},
    {"upload", &JobRun::buildCtx_, &JobRun::uploadGate, &JobRun::upload},
};

JobRun::JobRun(const JobSetup& setup, http::ResponseWriter& w, http::Request& r,
               const CheckedRequest& job)
    : setup_(setup),
      w_(w),
      r_(r),
      job_(job),
      req_(job.req),
      slot_(setup.slot),
      stream_(w, setup.console, setup.toolchain.env()),
      watch_(r.ctx, [this] { pageWentAway(); }) {}

JobRun::Interruption JobRun::interruption(std::string_view stage) const {
  if (setup_.appCtx->done()) return Interruption::stopping;
  if ((stage == "compile" || stage == "upload") && r_.ctx->done()) return Interruption::pageClosed;
  return Interruption::none;
}

void JobRun::endFailed(const std::string& failure, Interruption cause) {
  if (cause == Interruption::none)
    stream_.fail(failure);
  else
    stream_.emit(Event::failed(cause == Interruption::stopping ? kStopped : failure));
}

void JobRun::pageWentAway() {
  if (setup_.appCtx->done()) return;
  if (std::optional<std::string> line = stage_.cancelLine()) setup_.console.failure(*line);
}

Outcome JobRun::runStages(std::string& endedIn) {
  Outcome end;
  try {
    jobCtx_.set(Context::withTimeout(setup_.appCtx, kJobTimeout));
    for (const Stage& s : kStages) {
      Step gate = (this->*s.gate)();
      if (gate.kind == Step::skip) continue;
      if (gate.kind == Step::end) {
        end = std::move(gate.outcome);
        break;
      }
      stage_.enter(s.name);
      stream_.step(s.name);
      Step done = (this->*s.action)((this->*s.ctx).get());
      if (done.kind == Step::end) {
        end = std::move(done.outcome);
        break;
      }
    }
  } catch (...) {
    end.failure = parts::stoppedBy(std::current_exception());
  }
  endedIn = stage_.end();
  return end;
}

JobRun::Step JobRun::tools(const Context::Ptr& ctx) {
  if (Status s = setup_.toolchain.cli().ensure(ctx, stream_.lineFn()); !s)
    return failWith(s.error().text());
  return goOn();
}

JobRun::Step JobRun::core(const Context::Ptr& ctx) {
  if (Status s = setup_.toolchain.core().ensure(ctx, req_.FQBN, stream_.lineFn()); !s)
    return failWith(s.error().text());
  return goOn();
}

// The library index when it is missing, then each library in turn; a library that will not
// install leaves the compile to say whether it was needed.
JobRun::Step JobRun::libraries(const Context::Ptr& ctx) {
  const Layout& p = setup_.toolchain.layout();
  const Runner& runner = setup_.toolchain.runner();
  const LineFn onLine = stream_.lineFn();
  if (!fileExists(joinPath(joinPath(p.dataDir, "arduino15"), "library_index.json"))) {
    onLine(kIndexFirstTime);
    if (!runCLI(runner, ctx, onLine, p.cliConfig, cli::libUpdateIndex()).ok()) onLine(kIndexFailed);
  }
  for (const std::string& name : job_.libraries) {
    onLine("Library: " + name);
    if (!runCLI(runner, ctx, onLine, p.cliConfig, cli::libInstall(name)).ok())
      onLine("Could not install the library \"" + name +
             "\". Compiling anyway; check its name if the build fails.");
  }
  return goOn();
}

JobRun::Step JobRun::compileGate() {
  Result<std::string> dir = sketchDir(setup_.toolchain.layout(), req_.Code, setup_.toolchain.env());
  if (!dir) return failWith("Could not save the sketch: " + dir.error().text());
  sketch_ = *dir;
  scratch_.set(platform::utf8Path(platform::fsPath(sketch_).parent_path()));
  buildCtx_.set(Context::withTimeout(r_.ctx, kBuildTimeout));
  // The downloads above outlive a closed page; the build does not start for one.
  if (r_.ctx->done()) return failWith(kPageClosed);
  return goOn();
}

JobRun::Step JobRun::compile(const Context::Ptr& ctx) {
  const Layout& layout = setup_.toolchain.layout();
  const Runner& runner = setup_.toolchain.runner();
  const cli::Args args = cli::compile(req_.FQBN, sketch_);
  // The compile's output, which can run to millions of lines, goes to the client a pipe read at
  // a time.
  Status s = runCLI(runner, ctx, stream_.lineBatchFn(), cfgFor(layout, req_.FQBN), args);
  if (!s) return failWith(parts::commandFailure(s, kCompileFailed));
  return goOn();
}

namespace parts {

std::string commandFailure(const Status& run, const std::string& advice) {
  return notStartedSentence(run).value_or(advice);
}

// What the console says when the page goes away (closed, or its Cancel button) while the job
// is in the given stage: what stops, or what still finishes in the background.
std::string cancelledLine(std::string_view stage) {
  std::string_view what = "nothing was running yet.";
  if (stage == "tools")
    what = "an Arduino CLI download that has begun finishes in the background.";
  else if (stage == "core")
    what = "a board package download that has begun finishes in the background.";
  else if (stage == "libraries")
    what = "library downloads that have begun finish in the background.";
  else if (stage == "compile")
    what = "the compile was stopped.";
  else if (stage == "upload")
    what = "the upload was stopped.";
  return "Cancelled by the page: " + std::string(what);
}

// The cause in one sentence; most likely a thread the system would not give.
std::string stoppedBy(std::exception_ptr e) {
  std::string cause;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    cause = "out of memory";
  } catch (const std::exception& x) {
    cause = x.what();
  } catch (...) {
    cause = "unknown error";
  }
  return "The job stopped on a system error (" + cause +
         "); close some programs and press Compile & Flash again.";
}

void removeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(platform::fsPath(path), ec);  // a failed removal is ignored
}

Result<serial::PortOwner::UploadHold> takeUploadPort(serial::PortOwner& ports,
                                                     const std::string& port) {
  // A terminal of this computer is no board: the uploader would leave it without echo and
  // Ctrl+C.
  if (platform::isComputerTerminal(port)) return Error(platform::computerTerminalRefusal(port));
  return ports.holdForUpload(port);
}

}  // namespace parts
JobSetup JobHandlerBase::setup() const {
  return {*toolchain_, *slot_, *console_, appCtx_, *ports_, holderOf_};
}

}  // namespace tw::flash
