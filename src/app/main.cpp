// Program entry: start-up, serving and the stop sequence. The program takes no arguments; it is
// set up through TARNWICK_DIR, TARNWICK_IDE_DIR and TARNWICK_NO_BROWSER, and prints everything
// to standard output. Exit status 0 after a stop signal or when another copy holds the port,
// 1 after a failed start.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/routes.h"
#include "base/app_context.h"
#include "base/console.h"
#include "base/context.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/version.h"
#include "flash/flash_job.h"
#include "platform/browser.h"
#include "platform/console_mode.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "platform/system.h"
#include "service/guard.h"
#include "service/server.h"
#include "toolchain/cli_install.h"

namespace {

using namespace std::chrono_literals;

// Ends the process at once. Other threads may still be inside a handler or a child-process
// wait; nothing is waited for and no static object is destroyed under their feet. Console
// output still queued gets a brief moment to be written; a console that takes nothing holds
// up the exit no longer than that.
[[noreturn]] void exitNow(int status) {
  (void)tw::flushConsole(250ms);
  std::_Exit(status);
}

void waitEnter() {
  tw::printLine("Press Enter to close.");
  tw::platform::readStdinLine();
}

[[noreturn]] void fatal(const std::string& message) {
  tw::printLine("Tarnwick could not start: " + message);
  waitEnter();
  exitNow(1);
}

// The stop sequence: the first interrupt or terminate ends the program; later ones are absorbed.
void startSignalTask(tw::Context::Ptr appCtx) {
  tw::platform::installStopSignals();
  std::thread([appCtx = std::move(appCtx)] {
    tw::platform::waitStopSignal();
    // The console calls only queue their bytes, so a console that takes nothing cannot delay
    // the cancellation; printing first keeps the stop message ahead of the jobs' last lines.
    tw::consoleDone();
    tw::printLine("  Stopping Tarnwick\u2026");
    // Ends every request and job context, and so kills every running CLI child.
    appCtx->cancel();
    std::this_thread::sleep_for(1500ms);
    exitNow(0);
  }).detach();
}

void printBanner(const std::string& dataDir) {
  const std::string rule(46, '=');
  tw::printLine(rule);
  tw::printLine(std::string("  Tarnwick ") + tw::kVersion + " by Quorvale");
  tw::printLine(rule);
  tw::printLine("  Running at http://127.0.0.1:" + std::to_string(tw::kServicePort));
  tw::printLine("  Keep this window open while you flash boards.");
  tw::printLine("  Files are kept in: " + dataDir);
  tw::printLine("");
}

// What a run that was killed left in the data folder: its jobs' scratch folders and a CLI
// install cut short. Only once the port is ours: a copy that finds it taken must not touch the
// files of the copy that runs.
void removeLeftovers() {
  tw::removeCLILeftovers();
  tw::flash::removeLeftSketchFolders();
}

void startBrowserTask() {
  std::thread([] {
    std::this_thread::sleep_for(600ms);
    tw::platform::openBrowser("http://127.0.0.1:" + std::to_string(tw::kServicePort) + "/");
  }).detach();
}

}  // namespace

int main() {
  // A client or a console that goes away must never end the program.
  tw::platform::ignoreBrokenPipe();
  // The root of every request and job context; only the stop sequence cancels it.
  auto appCtx = tw::Context::background();
  tw::setAppContext(appCtx);
  (void)tw::patterns();

  tw::setPaths(tw::resolvePaths());
  const tw::Paths& paths = tw::paths();

  if (tw::Status made = tw::platform::makeDirs(tw::joinPath(paths.dataDir, "bin"), 0755); !made)
    fatal("Could not create the folder " + paths.shownDataDir + ": " + made.error().text());

  tw::writeConfig();

  auto listener = tw::http::listenTcp("127.0.0.1", static_cast<std::uint16_t>(tw::kServicePort));
  if (!listener) {
    // Whatever the reason, the likely one is another copy of the program.
    tw::printLine("Tarnwick is already running (or port " + std::to_string(tw::kServicePort) +
                  " is busy). You can close this window.");
    waitEnter();
    exitNow(0);
  }
  removeLeftovers();

  tw::http::Handler routes = tw::buildRoutes();
  (void)tw::allowedOrigins();  // built now, read-only once requests arrive

  tw::http::ServerConfig config;
  config.base = appCtx;
  config.headerTimeout = 10s;

  tw::platform::disableQuickEdit();
  startSignalTask(appCtx);
  printBanner(paths.shownDataDir);
  if (tw::platform::getEnv("TARNWICK_NO_BROWSER").empty()) startBrowserTask();

  tw::http::Server server(std::move(*listener), std::move(routes), std::move(config));
  // The program never stops its server: run returns only when the listener broke.
  tw::Status served = server.run();
  if (!served) fatal(served.error().text());
  exitNow(0);
}
