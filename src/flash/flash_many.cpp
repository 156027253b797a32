#include "flash/flash_many.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "flash/flash_job.h"
#include "flash/flash_request.h"
#include "flash/job_parts.h"
#include "platform/fs_path.h"
#include "toolchain/cli_args.h"

namespace tw::flash {
namespace {

// One port of the job: the hold that keeps monitors off it until its upload ends, and how it
// ended.
struct Board {
  std::string port;
  std::optional<serial::PortOwner::UploadHold> hold;
  std::optional<std::string> failure;
};

void runManyJob(Toolchain& toolchain, JobSlot& slot, Console& console, const Context::Ptr& appCtx,
                serial::PortOwner& ports, const doctor::HolderLookup& holderOf,
                http::ResponseWriter& w, http::Request& r, const CheckedRequest& job) {
  Defer releaseSlot([&] { slot.release(); });
  const Layout& layout = toolchain.layout();
  const Runner& runner = toolchain.runner();
  platform::Env& env = toolchain.env();
  JobStream stream(w, console, env);
  const LineFn onLine = stream.lineFn();
  const flashReq& req = job.req;

  // The stage that runs, for the console's line when the page goes away (as in the single job).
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
      line = parts::cancelledLine(stage);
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
    if (!scratch.empty()) parts::removeFolder(scratch);
  });
  Defer cancelBuild([&] {
    if (buildCtx) buildCtx->cancel();
  });

  std::vector<Board> boards;
  for (const std::string& port : req.Ports) boards.push_back({port, std::nullopt, std::nullopt});
  // The console lines of the ports' ends come from the upload threads; each is one whole line.
  auto finish = [&](Board& b, std::optional<std::string> failure) {
    b.hold.reset();
    b.failure = std::move(failure);
    Event e;
    e.text("t", "port").text("port", b.port).flag("ok", !b.failure);
    if (b.failure) e.text("error", *b.failure);
    stream.emit(e);
    if (b.failure)
      console.failure(b.port + ": " + *b.failure);
    else
      console.printLine("  OK  flashed " + req.FQBN + " on " + b.port);
  };

  auto upload = [&](Board& b, const std::string& sketch) {
    std::optional<std::string> failure;
    try {
      PortRelay relay(stream, b.port, env);
      WatchedRun run = runner.runWatched(buildCtx, relay.lineFn(), cfgFor(layout, req.FQBN),
                                         kUploadStall, cli::upload(req.FQBN, b.port, sketch));
      if (!run.status)
        failure = parts::commandFailure(run.status, portFailure(b.port, run.tail, holderOf));
    } catch (...) {
      failure = parts::stoppedBy(std::current_exception());
    }
    finish(b, std::move(failure));
  };

  auto uploadAll = [&](const std::string& sketch) {
    // Every port is taken before the first upload starts: a monitor open on any of them closes
    // now, and none opens on a port until its own upload has ended.
    for (Board& b : boards) {
      Result<serial::PortOwner::UploadHold> hold = parts::takeUploadPort(ports, b.port);
      if (hold)
        b.hold.emplace(std::move(hold).value());
      else
        b.failure = hold.error().text();
    }
    enter("upload");
    std::vector<Board*> queue;
    for (Board& b : boards) {
      if (b.failure)
        finish(b, b.failure);
      else
        queue.push_back(&b);
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < queue.size();) upload(*queue[i], sketch);
    };
    std::vector<std::thread> helpers;
    Defer joinHelpers([&] {
      for (std::thread& t : helpers) t.join();
    });
    // This thread is one of the uploaders; a helper the system will not give leaves its share
    // to the others.
    const std::size_t wanted = std::min(queue.size(), kParallelUploads);
    try {
      while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
  };

  // The stages up to and with the uploads; the failure message of a job that did not reach them.
  auto stages = [&]() -> std::optional<std::string> {
    jobCtx = Context::withTimeout(appCtx, kJobTimeout);

    enter("tools");
    if (Status s = toolchain.cli().ensure(jobCtx, onLine); !s) return {s.error().text()};

    enter("core");
    if (Status s = toolchain.core().ensure(jobCtx, req.FQBN, onLine); !s) return {s.error().text()};

    if (!job.libraries.empty()) {
      enter("libraries");
      parts::installLibraries(toolchain, jobCtx, onLine, job.libraries);
    }

    Result<std::string> dir = sketchDir(layout, req.Code, env);
    if (!dir) return {"Could not save the sketch: " + dir.error().text()};
    const std::string sketch = *dir;
    scratch = platform::utf8Path(platform::fsPath(sketch).parent_path());

    buildCtx = Context::withTimeout(r.ctx, kBuildTimeout);
    if (r.ctx->done()) return {parts::pageClosed()};

    enter("compile");
    if (Status s = parts::runCommand(runner, buildCtx, onLine, cfgFor(layout, req.FQBN),
                                     cli::compile(req.FQBN, sketch));
        !s)
      return {parts::commandFailure(s, parts::compileFailed())};

    uploadAll(sketch);
    return std::nullopt;
  };

  std::optional<std::string> failure;
  try {
    failure = stages();
  } catch (...) {
    failure = parts::stoppedBy(std::current_exception());
  }
  {
    std::lock_guard lock(stageMu);
    ended = true;
  }
  std::vector<std::string> failed;
  for (const Board& b : boards)
    if (b.failure) failed.push_back(b.port);
  if (failure) {
    stream.fail(*failure);
  } else if (!failed.empty()) {
    stream.emit(Event::failed(boardsFailed(failed, boards.size())));
    console.failure(std::to_string(failed.size()) + " of " + std::to_string(boards.size()) +
                    " boards failed");
  } else {
    stream.emit(Event::done(true));
  }
  w.drain();
  if (!failure && failed.empty())
    console.printLine("  OK  flashed " + req.FQBN + " on " + std::to_string(boards.size()) +
                      " boards");
}

}  // namespace

void PortRelay::onLine(std::string_view line) {
  std::optional<std::string> key = progressKey(line);
  if (!key) {
    lastLine_ = line;
    stream_.emit(Event::log(line).text("port", port_));
    return;
  }
  if (line == lastLine_) return;
  auto now = env_->now();
  if (*key == lastKey_ && lastKeyAt_ && now - *lastKeyAt_ < JobStream::kProgressHold &&
      line.find("100.00%") == std::string_view::npos)
    return;
  lastKeyAt_ = now;
  lastKey_ = *key;
  lastLine_ = line;
  stream_.emit(Event::progress(*key, line).text("port", port_));
}

std::string portFailure(const std::string& port, const std::vector<std::string>& tail,
                        const doctor::HolderLookup& holderOf) {
  return doctor::uploadFailureSentence(port, tail, holderOf);
}

std::string boardsFailed(const std::vector<std::string>& failed, std::size_t total) {
  std::string out =
      std::to_string(failed.size()) + " of " + std::to_string(total) + " boards failed: ";
  for (std::size_t i = 0; i < failed.size(); ++i) out += (i ? ", " : "") + failed[i];
  return out + ".";
}

void FlashManyHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  auto checked = checkFlashManyRequest(r.method, r.body);
  if (!checked) return http::writeError(w, checked.error().status, checked.error().message);
  // Every check comes before the busy test, so a bad request gets its 400 while a job runs.
  if (!slot_->tryTake()) return http::writeError(w, 409, "busy");
  runManyJob(*toolchain_, *slot_, *console_, appCtx_, *ports_, holderOf_, w, r, *checked);
}

}  // namespace tw::flash
