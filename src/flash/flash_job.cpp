#include "flash/flash_job.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/text.h"
#include "flash/flash_request.h"
#include "flash/job_parts.h"
#include "flash/job_stream.h"
#include "platform/files.h"
#include "platform/fs_path.h"
#include "platform/random.h"
#include "platform/serial.h"
#include "toolchain/cli_args.h"

namespace tw::flash {
namespace {

constexpr const char* kIndexFirstTime =
    "Getting the Arduino library list (first time only)\xe2\x80\xa6";
constexpr const char* kIndexFailed = "Could not get the library list. Check your internet.";
constexpr const char* kPageClosed =
    "Download finished. The page was closed, so press Compile & Flash again.";
constexpr const char* kCompileFailed = "The code did not compile. The lines above show why.";
constexpr const char* kStopped =
    "Tarnwick was stopped before the job ended. Start it again and press Compile & Flash.";

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(platform::fsPath(path), ec);  // a failed removal is ignored
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::fsPath(path), ec) && !ec;
}

// Whether name is one that sketchDir makes: "tw_" and exactly 12 lowercase hex digits.
bool isSketchFolderName(std::string_view name) {
  if (name.size() != 15 || !name.starts_with("tw_")) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A CLI command without a stall watch; only whether it succeeded, or why it could not start,
// counts here.
Status runCLI(const Runner& runner, const Context::Ptr& ctx, const LineFn& onLine,
              const std::string& config, const cli::Args& args) {
  return runner.runWatched(ctx, onLine, config, std::chrono::seconds(0), args).status;
}

// The failure of a compile or upload that did not succeed: the system's shortage when the CLI
// could not start at all, else the stage's own advice.
std::string commandFailure(const Status& run, const std::string& advice) {
  if (run.error().kind() == ErrorKind::noResources) return cannotStartCLI(run.error());
  return advice;
}
// The same with the output handed over a read at a time.
Status runCLI(const Runner& runner, const Context::Ptr& ctx, const LineBatchFn& onLines,
              const std::string& config, const cli::Args& args) {
  return runner.runWatched(ctx, onLines, config, std::chrono::seconds(0), args).status;
}

// Runs after the step event of "libraries".
void installLibraries(const Toolchain& toolchain, const Context::Ptr& jobCtx, const LineFn& onLine,
                      const std::vector<std::string>& libraries) {
  const Layout& p = toolchain.layout();
  const Runner& runner = toolchain.runner();
  if (!fileExists(joinPath(joinPath(p.dataDir, "arduino15"), "library_index.json"))) {
    onLine(kIndexFirstTime);
    if (!runCLI(runner, jobCtx, onLine, p.cliConfig, cli::libUpdateIndex()).ok())
      onLine(kIndexFailed);
  }
  for (const std::string& name : libraries) {
    onLine("Library: " + name);
    if (!runCLI(runner, jobCtx, onLine, p.cliConfig, cli::libInstall(name)).ok())
      onLine("Could not install the library \"" + name +
             "\". Compiling anyway; check its name if the build fails.");
  }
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

// How a job ended: with a failure message, or with success (uploaded or compiled only).
struct Outcome {
  std::optional<std::string> failure;
  bool uploaded = false;
};

// The failure message of a job that an exception ended, most likely a thread the system would
// not give: the cause in one sentence.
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

// The job once the slot is held. The stages run inside the try; whichever way they end, an
// exception included, exactly one done event follows, and the clean-up runs after it, before the
// response ends, in reverse order of arming.
void runJob(Toolchain& toolchain, JobSlot& slot, Console& console, const Context::Ptr& appCtx,
            serial::PortOwner& ports, const doctor::HolderLookup& holderOf, http::ResponseWriter& w,
            http::Request& r, const CheckedRequest& job) {
  Defer releaseSlot([&] { slot.release(); });
  const Layout& layout = toolchain.layout();
  const Runner& runner = toolchain.runner();
  JobStream stream(w, console, toolchain.env());
  const LineFn onLine = stream.lineFn();
  // The compile's and the upload's output, which can run to millions of lines, goes to the
  // client a pipe read at a time.
  const LineBatchFn onLines = stream.lineBatchFn();
  const flashReq& req = job.req;

  // The stage that runs, for the console's line when the page goes away. That line is printed
  // the moment the connection closes, on the thread that sees it, unless the job has already
  // reached its end or the whole program is stopping.
  std::mutex stageMu;
  std::string stage;
  bool ended = false;
  auto enter = [&](const char* name) {
    {
      std::lock_guard lock(stageMu);
      stage = name;
    }
    stream.step(name);
  };
  Context::CallbackId cancelWatch = r.ctx->onDone([&] {
    if (appCtx->done()) return;
    std::string line;
    {
      std::lock_guard lock(stageMu);
      if (ended) return;
      line = cancelledLine(stage);
    }
    console.failure(line);
  });
  Defer unwatch([&] { r.ctx->removeOnDone(cancelWatch); });

  Context::Ptr jobCtx, buildCtx;
  std::string scratch;
  Defer cancelJob([&] {
    if (jobCtx) jobCtx->cancel();
  });
  Defer removeScratch([&] {
    if (!scratch.empty()) removeTree(scratch);
  });
  Defer cancelBuild([&] {
    if (buildCtx) buildCtx->cancel();
  });

  auto stages = [&]() -> Outcome {
    jobCtx = Context::withTimeout(appCtx, kJobTimeout);

    enter("tools");
    if (Status s = toolchain.cli().ensure(jobCtx, onLine); !s) return {s.error().text()};

    enter("core");
    if (Status s = toolchain.core().ensure(jobCtx, req.FQBN, onLine); !s) return {s.error().text()};

    if (!job.libraries.empty()) {
      enter("libraries");
      installLibraries(toolchain, jobCtx, onLine, job.libraries);
    }

    Result<std::string> dir = sketchDir(layout, req.Code, toolchain.env());
    if (!dir) return {"Could not save the sketch: " + dir.error().text()};
    const std::string sketch = *dir;
    scratch = platform::utf8Path(platform::fsPath(sketch).parent_path());

    buildCtx = Context::withTimeout(r.ctx, kBuildTimeout);

    // The downloads above outlive a closed page; the build does not start for one.
    if (r.ctx->done()) return {kPageClosed};

    enter("compile");
    if (Status s = runCLI(runner, buildCtx, onLines, cfgFor(layout, req.FQBN),
                          cli::compile(req.FQBN, sketch));
        !s)
      return {commandFailure(s, kCompileFailed)};

    if (!job.upload) return {std::nullopt, false};

    // The uploader needs the port to itself: a monitor open on it closes first, and none opens
    // on it until the upload has ended.
    Result<serial::PortOwner::UploadHold> hold = parts::takeUploadPort(ports, req.Port);
    if (!hold) return {hold.error().text()};
    enter("upload");
    // The uploader's last lines (the run keeps 40) usually name why it failed.
    WatchedRun upload =
        runner.runWatched(buildCtx, onLines, cfgFor(layout, req.FQBN), std::chrono::seconds(0),
                          cli::upload(req.FQBN, req.Port, sketch));
    if (!upload.status.ok())
      return {commandFailure(upload.status,
                             doctor::uploadFailureSentence(req.Port, upload.tail, holderOf))};
    return {std::nullopt, true};
  };

  Outcome end;
  try {
    end = stages();
  } catch (...) {
    end.failure = stoppedBy(std::current_exception());
  }
  bool cancelledByPage;
  {
    // A page that goes away once the job has ended cancelled nothing.
    std::lock_guard lock(stageMu);
    ended = true;
    cancelledByPage = stage == "compile" || stage == "upload";
  }
  // The program stopping ends every command: whatever failed then failed for that, and the
  // console, which has said "Stopping Tarnwick", says nothing more of the job. A compile or
  // upload that the page stopped failed for that too, and the console has said so already.
  const bool stopping = appCtx->done();
  cancelledByPage = cancelledByPage && !stopping && r.ctx->done();
  if (end.failure && stopping) end.failure = kStopped;
  if (end.failure && (stopping || cancelledByPage))
    stream.emit(Event::failed(*end.failure));
  else if (end.failure)
    stream.fail(*end.failure);
  else
    stream.emit(Event::done(end.uploaded));
  // The events only queue on the connection; the job ends (its clean-up, the slot) once the
  // done event has been handed to the socket.
  w.drain();
  if (end.failure || stopping) return;
  if (end.uploaded)
    console.printLine("  OK  flashed " + req.FQBN + " on " + req.Port);
  else
    console.printLine("  OK  compiled " + req.FQBN);
}

}  // namespace

namespace parts {

Status runCommand(const Runner& runner, const Context::Ptr& ctx, const LineFn& onLine,
                  const std::string& config, const cli::Args& args) {
  return runCLI(runner, ctx, onLine, config, args);
}

std::string commandFailure(const Status& run, const std::string& advice) {
  return tw::flash::commandFailure(run, advice);
}

void installLibraries(const Toolchain& toolchain, const Context::Ptr& jobCtx, const LineFn& onLine,
                      const std::vector<std::string>& libraries) {
  flash::installLibraries(toolchain, jobCtx, onLine, libraries);
}

std::string cancelledLine(std::string_view stage) { return flash::cancelledLine(stage); }
std::string stoppedBy(std::exception_ptr e) { return flash::stoppedBy(std::move(e)); }
std::string compileFailed() { return kCompileFailed; }
std::string pageClosed() { return kPageClosed; }
void removeFolder(const std::string& path) { removeTree(path); }

Result<serial::PortOwner::UploadHold> takeUploadPort(serial::PortOwner& ports,
                                                     const std::string& port) {
  // A terminal of this computer is no board: the uploader would leave it without echo and
  // Ctrl+C.
  if (platform::isComputerTerminal(port)) return Error(platform::computerTerminalRefusal(port));
  return ports.holdForUpload(port);
}

}  // namespace parts

void removeLeftSketchFolders(const Layout& layout) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(platform::fsPath(joinPath(layout.dataDir, "sketches")), ec), end;
  if (ec) return;
  std::vector<fs::path> left;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Real folders only: a link of that name is not one of ours, and what it points to stays.
    std::error_code sec;
    if (isSketchFolderName(platform::utf8Path(it->path().filename())) &&
        it->symlink_status(sec).type() == fs::file_type::directory)
      left.push_back(it->path());
  }
  for (const auto& dir : left) removeTree(platform::utf8Path(dir));
}

Result<std::string> sketchDir(const Layout& layout, std::string_view code, platform::Env& env) {
  unsigned char bytes[6];
  if (Status s = env.randomBytes(bytes, sizeof bytes); !s) return s.error();
  std::string name = "tw_";
  for (unsigned char b : bytes) appendHex(name, b, 2);
  const std::string scratch = joinPath(joinPath(layout.dataDir, "sketches"), name);
  const std::string folder = joinPath(scratch, name);
  Status s = env.makeDirs(folder, 0755);
  if (s) s = env.writeWholeFile(joinPath(folder, name + ".ino"), code, 0644);
  if (!s) {
    // Nothing of a sketch that could not be saved stays behind.
    removeTree(scratch);
    return s.error();
  }
  return folder;
}

void FlashHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  auto checked = checkFlashRequest(r.method, r.body);
  if (!checked) return http::writeError(w, checked.error().status, checked.error().message);
  // Every check comes before the busy test, so a bad request gets its 400 while a job runs.
  if (!slot_->tryTake()) return http::writeError(w, 409, "busy");
  runJob(*toolchain_, *slot_, *console_, appCtx_, *ports_, holderOf_, w, r, *checked);
}

}  // namespace tw::flash
