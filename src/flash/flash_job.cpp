#include "flash/flash_job.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "flash/flash_request.h"
#include "flash/job_parts.h"
#include "flash/job_stream.h"
#include "platform/fs_path.h"
#include "toolchain/cli_args.h"

namespace tw::flash {
namespace {

// Whether name is one that sketchDir makes: "tw_" and exactly 12 lowercase hex digits.
bool isSketchFolderName(std::string_view name) {
  if (name.size() != 15 || !name.starts_with("tw_")) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The job of one board once the slot is held. Whichever way the stages end, an exception
// included, exactly one done event follows, and the clean-up runs after it, before the response
// ends, as the members go.
class FlashJob : public JobRun {
 public:
  FlashJob(const JobSetup& setup, http::ResponseWriter& w, http::Request& r,
           const CheckedRequest& job)
      : JobRun(setup, w, r, job) {}
  void run();

 private:
  // A compile-only job ends before the upload; the uploader needs the port to itself: a
  // monitor open on it closes first, and none opens on it until the upload has ended.
  Step uploadGate() override;
  Step upload(const Context::Ptr& build) override;
  // The done event and the console's last line.
  void finish(Outcome end, const std::string& endedIn);

  std::optional<serial::PortOwner::UploadHold> hold_;
};

JobRun::Step FlashJob::uploadGate() {
  if (!job_.upload) return endWith({std::nullopt, false});
  Result<serial::PortOwner::UploadHold> hold = parts::takeUploadPort(setup_.ports, req_.Port);
  if (!hold) return failWith(hold.error().text());
  hold_.emplace(std::move(hold).value());
  return goOn();
}

JobRun::Step FlashJob::upload(const Context::Ptr& build) {
  const Layout& layout = setup_.toolchain.layout();
  // The uploader's last lines (the run keeps 40) usually name why it failed.
  WatchedRun run = setup_.toolchain.runner().runWatched(
      build, stream_.lineBatchFn(), cfgFor(layout, req_.FQBN), std::chrono::seconds(0),
      cli::upload(req_.FQBN, req_.Port, sketch_));
  if (!run.status.ok())
    return failWith(parts::commandFailure(
        run.status, doctor::uploadFailureSentence(req_.Port, run.tail, setup_.holderOf)));
  return endWith({std::nullopt, true});
}

void FlashJob::run() {
  std::string endedIn;
  Outcome end = runStages(endedIn);
  // The port is let go once the stages are over, before the done event.
  hold_.reset();
  finish(std::move(end), endedIn);
}

void FlashJob::finish(Outcome end, const std::string& endedIn) {
  const Interruption cause = interruption(endedIn);
  if (end.failure)
    endFailed(*end.failure, cause);
  else
    stream_.emit(Event::done(end.uploaded));
  // The events only queue on the connection; the job ends (its clean-up, the slot) once the
  // done event has been handed to the socket.
  w_.drain();
  if (end.failure || cause == Interruption::stopping) return;
  if (end.uploaded)
    setup_.console.printLine("  OK  flashed " + req_.FQBN + " on " + req_.Port);
  else
    setup_.console.printLine("  OK  compiled " + req_.FQBN);
}

}  // namespace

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
  for (const auto& dir : left) parts::removeFolder(platform::utf8Path(dir));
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
    parts::removeFolder(scratch);
    return s.error();
  }
  return folder;
}

void FlashHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  auto checked = checkFlashRequest(r.method, r.body);
  if (!checked) return http::writeError(w, checked.error().status, checked.error().message);
  // Every check comes before the busy test, so a bad request gets its 400 while a job runs.
  if (!slot().tryTake()) return http::writeError(w, 409, "busy");
  FlashJob(setup(), w, r, *checked).run();
}

}  // namespace tw::flash
