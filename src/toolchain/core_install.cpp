#include "toolchain/core_install.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "platform/fs_path.h"
#include "platform/process.h"
#include "toolchain/cli_args.h"

namespace tw {
namespace {

using std::chrono::nanoseconds;

const char* const kBrokenWords[] = {"checksum", "size differs", "integrity", "corrupt"};

std::string format(const char* fmt, int a, int b, int c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// The failure of a run that the system would not start, or nullopt for any other outcome. Such
// a run says nothing about the internet: it is neither tried again nor blamed on the download.
std::optional<Error> notStarted(const Status& run) {
  if (std::optional<std::string> sentence = notStartedSentence(run))
    return Error(ErrorKind::noResources, *sentence);
  return std::nullopt;
}

}  // namespace

std::string stallMessage(nanoseconds stall, int nextTry) {
  int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(stall).count());
  return format(
      "The download stopped moving for %d seconds. Restarting it (try %d of %d). It normally "
      "continues from where it stopped.",
      seconds, nextTry, kCoreInstallTries);
}

bool brokenArchive(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string lower = asciiLower(line);
    for (const char* word : kBrokenWords) {
      if (lower.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

Status CoreInstaller::ensure(const Context::Ptr& ctx, const std::string& fqbn,
                             const LineFn& onLine) {
  MutexLock lock(coreMu_);
  const Layout& p = layout_;
  const std::string core = coreOf(fqbn);

  if (ideHasCore(p, core)) {
    onLine("Using the " + core +
           " board package that Arduino IDE already installed on this PC. No download needed.");
    return okStatus();
  }

  // Installed in our own data folder already? The list's error does not matter: a failed run
  // gives no or partial output, and what there is still counts. A CLI the system would not
  // start at all would not download either, so the job ends here with the system's reason.
  platform::Captured list;
  const Status listed = runner_.captureInto(ctx, p.cliConfig, cli::coreList(), list);
  if (std::optional<Error> unstarted = notStarted(listed)) return *unstarted;
  if (list.out.find('"' + core + '"') != std::string::npos) return okStatus();

  onLine("First time for " + core +
         ": downloading the board package. For ESP32 this can be more than 1 GB, so it can take "
         "a while. It happens only once.");

  if (Status indexed = updateIndex(ctx, onLine); !indexed) return indexed;
  return install(ctx, core, onLine);
}

// The board list, tried kIndexUpdateTries times.
Status CoreInstaller::updateIndex(const Context::Ptr& ctx, const LineFn& onLine) {
  const nanoseconds stall = options_.stallLimit;
  bool indexed = false;
  for (int attempt = 1; attempt <= kIndexUpdateTries && !indexed; ++attempt) {
    Status run =
        runner_.runWatched(ctx, onLine, layout_.cliConfig, stall, cli::coreUpdateIndex()).status;
    indexed = run.ok();
    if (std::optional<Error> unstarted = notStarted(run)) return *unstarted;
    if (!indexed && ctx->done()) break;
  }
  if (!indexed) {
    return Error(
        "Could not get the board list. Check your internet and press Compile & Flash "
        "again.");
  }

  return okStatus();
}

// The board package, tried kCoreInstallTries times: after a stall, after a broken archive (the
// half-finished downloads deleted first) or after a pause.
Status CoreInstaller::install(const Context::Ptr& ctx, const std::string& core,
                              const LineFn& onLine) {
  const Layout& p = layout_;
  const nanoseconds stall = options_.stallLimit;
  const nanoseconds retry = options_.retryPause;
  for (int attempt = 1;; ++attempt) {
    WatchedRun run = runner_.runWatched(ctx, onLine, p.cliConfig, stall, cli::coreInstall(core));
    if (run.status) return okStatus();
    if (std::optional<Error> unstarted = notStarted(run.status)) return *unstarted;
    if (ctx->done()) {
      return Error(
          "The board package download took too long or was stopped. Press Compile & "
          "Flash again; it continues from where it stopped.");
    }
    if (attempt == kCoreInstallTries) break;
    if (run.status.error().kind() == ErrorKind::stalled) {
      onLine(stallMessage(stall, attempt + 1));
    } else if (brokenArchive(run.tail)) {
      onLine(
          "A downloaded file was broken. Deleting the half-finished downloads and "
          "downloading again\u2026");
      std::error_code ec;
      std::filesystem::remove_all(platform::fsPath(joinPath(p.dataDir, "downloads")), ec);
    } else {
      onLine(
          format("The install stopped (maybe the internet dropped). Trying again in 5 seconds "
                 "(try %d of %d)\u2026",
                 attempt + 1, kCoreInstallTries));
      ctx->waitFor(retry);
    }
  }
  return Error("Could not install the board package " + core +
               ". Check your internet and press Compile & Flash again; finished downloads are "
               "kept.");
}

}  // namespace tw
