#include "flash/flash_many.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "doctor/upload_cause.h"
#include "flash/flash_job.h"
#include "flash/flash_request.h"
#include "flash/job_parts.h"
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

// The job over many boards once the slot is held: the shared stages up to the compile, then
// one uploader per port.
class ManyJob : public JobRun {
 public:
  ManyJob(const JobSetup& setup, http::ResponseWriter& w, http::Request& r,
          const CheckedRequest& job)
      : JobRun(setup, w, r, job) {
    for (const std::string& port : req_.Ports)
      boards_.push_back({port, std::nullopt, std::nullopt});
  }
  void run();

 private:
  // Every port is taken before the first upload starts: a monitor open on any of them closes
  // now, and none opens on a port until its own upload has ended.
  Step uploadGate() override;
  // The uploads, a share of them on this thread and the rest on helpers.
  Step upload(const Context::Ptr& build) override;
  void uploadOne(Board& b, const Context::Ptr& build);
  // A port's end: its event and its console line, which come from the upload threads; each is
  // one whole line.
  void finishBoard(Board& b, std::optional<std::string> failure);

  std::vector<Board> boards_;
};

JobRun::Step ManyJob::uploadGate() {
  for (Board& b : boards_) {
    Result<serial::PortOwner::UploadHold> hold = parts::takeUploadPort(setup_.ports, b.port);
    if (hold)
      b.hold.emplace(std::move(hold).value());
    else
      b.failure = hold.error().text();
  }
  return goOn();
}

JobRun::Step ManyJob::upload(const Context::Ptr& build) {
  std::vector<Board*> queue;
  for (Board& b : boards_) {
    if (b.failure)
      finishBoard(b, b.failure);
    else
      queue.push_back(&b);
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < queue.size();) uploadOne(*queue[i], build);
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
  return goOn();
}

void ManyJob::uploadOne(Board& b, const Context::Ptr& build) {
  std::optional<std::string> failure;
  try {
    PortRelay relay(stream_, b.port, setup_.toolchain.env());
    WatchedRun run = setup_.toolchain.runner().runWatched(
        build, relay.lineBatchFn(), cfgFor(setup_.toolchain.layout(), req_.FQBN), kUploadStall,
        cli::upload(req_.FQBN, b.port, sketch_));
    if (!run.status)
      failure = parts::commandFailure(
          run.status, doctor::uploadFailureSentence(b.port, run.tail, setup_.holderOf));
  } catch (...) {
    failure = parts::stoppedBy(std::current_exception());
  }
  finishBoard(b, std::move(failure));
}

// An upload that failed because the program is stopping or the page went away is told as a
// single job would tell it: the console has said why already.
void ManyJob::finishBoard(Board& b, std::optional<std::string> failure) {
  b.hold.reset();
  const Interruption cause = interruption("upload");
  if (failure && cause == Interruption::stopping) failure = kStopped;
  b.failure = std::move(failure);
  Event e;
  e.text("t", "port").text("port", b.port).flag("ok", !b.failure);
  if (b.failure) e.text("error", *b.failure);
  stream_.emit(e);
  if (cause != Interruption::none && b.failure) return;
  if (b.failure)
    setup_.console.failure(b.port + ": " + *b.failure);
  else
    setup_.console.printLine("  OK  flashed " + req_.FQBN + " on " + b.port);
}

// A failure before the uploads ends the job as a single job's would; once they have run, the
// done event counts the boards that failed.
void ManyJob::run() {
  std::string endedIn;
  const std::optional<std::string> failure = runStages(endedIn).failure;
  std::vector<std::string> failed;
  for (const Board& b : boards_)
    if (b.failure) failed.push_back(b.port);
  const Interruption cause = interruption(endedIn);
  if (failure) {
    endFailed(*failure, cause);
  } else if (!failed.empty() && cause == Interruption::stopping) {
    endFailed(kStopped, cause);
  } else if (!failed.empty()) {
    stream_.emit(Event::failed(boardsFailed(failed, boards_.size())));
    if (cause == Interruption::none)
      setup_.console.failure(std::to_string(failed.size()) + " of " +
                             std::to_string(boards_.size()) + " boards failed");
  } else {
    stream_.emit(Event::done(true));
  }
  w_.drain();
  if (!failure && failed.empty() && cause != Interruption::stopping)
    setup_.console.printLine("  OK  flashed " + req_.FQBN + " on " +
                             std::to_string(boards_.size()) + " boards");
}

}  // namespace

void PortRelay::onLine(std::string_view line) {
  const ProgressThinner::Verdict v = thin_.take(line);
  if (v.kind == ProgressThinner::Verdict::log)
    batch_ += Event::log(line).text("port", port_).line();
  else if (v.kind == ProgressThinner::Verdict::progress)
    batch_ += Event::progress(v.key, line).text("port", port_).line();
}

void PortRelay::endRead() {
  stream_.emitLines(batch_);
  batch_.clear();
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
  if (!slot().tryTake()) return http::writeError(w, 409, "busy");
  ManyJob(setup(), w, r, *checked).run();
}

}  // namespace tw::flash
