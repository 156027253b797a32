// Program entry and the one composition root: main builds the program's objects (the console and
// its writer thread, the layout, the toolchain, the job slot, the root context, the handlers and
// the route table), hands each what it uses, then serves until the stop sequence. The program takes
// no arguments but --help and --version, which print and exit before anything starts; it is set up
// through TARNWICK_DIR, TARNWICK_IDE_DIR, TARNWICK_CLI_HOST and TARNWICK_NO_BROWSER (the tests
// also shorten its waits, app/timings.h), and prints everything to standard output. Exit status 0
// after a stop signal, when another copy holds the port, or after --help or --version; 1 after a
// failed start; 2 after an unknown argument.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/routes.h"
#include "app/timings.h"
#include "base/context.h"
#include "flash/job_slot.h"
#include "base/version.h"
#include "console/console.h"
#include "console/console_writer.h"
#include "doctor/designer_log.h"
#include "doctor/doctor_handler.h"
#include "doctor/port_holder.h"
#include "flash/flash_job.h"
#include "flash/flash_many.h"
#include "platform/browser.h"
#include "platform/console_mode.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "platform/system.h"
#include "monitor/monitor.h"
#include "ports/ports.h"
#include "monitor/port_owner.h"
#include "service/guard.h"
#include "service/server.h"
#include "app/status.h"
#include "toolchain/cli_install.h"
#include "toolchain/layout.h"
#include "toolchain/patterns.h"
#include "toolchain/toolchain.h"

namespace {

using namespace std::chrono_literals;

// Standard output as the program writes it: the console, and behind it the writer thread that
// alone writes to standard output.
struct Terminal {
  explicit Terminal(tw::platform::Env& env)
      : writer(env, {}),
        console(
            [this](std::string bytes, tw::ConsoleWriter::Kind kind) {
              return writer.push(std::move(bytes), kind);
            },
            env) {}

  tw::ConsoleWriter writer;
  tw::Console console;
};

// Ends the process at once. Other threads may still be inside a handler or a child-process
// wait; nothing is waited for and no object is destroyed under their feet. Console output still
// queued gets a brief moment to be written; a console that takes nothing holds up the exit no
// longer than that.
[[noreturn]] void exitNow(Terminal& terminal, int status) {
  (void)terminal.writer.flush(250ms);
  std::_Exit(status);
}

void waitEnter(tw::Console& console) {
  console.printLine("Press Enter to close.");
  tw::platform::readStdinLine();
}

[[noreturn]] void fatal(Terminal& terminal, const std::string& message) {
  terminal.console.printLine("Tarnwick could not start: " + message);
  waitEnter(terminal.console);
  exitNow(terminal, 1);
}

// The stop sequence: the first interrupt or terminate ends the program; later ones are absorbed.
// The cancelled jobs get grace to end their children and write their last lines before the exit.
void startSignalTask(Terminal& terminal, tw::Context::Ptr appCtx, tw::serial::PortOwner& ports,
                     std::chrono::milliseconds grace) {
  tw::platform::installStopSignals();
  std::thread([&terminal, &ports, grace, appCtx = std::move(appCtx)] {
    tw::platform::waitStopSignal();
    // The console calls only queue their bytes, so a console that takes nothing cannot delay
    // the cancellation; printing first keeps the stop message ahead of the jobs' last lines.
    terminal.console.done();
    terminal.console.printLine("  Stopping Tarnwick\u2026");
    // Ends every request and job context, and so kills every running CLI child.
    appCtx->cancel();
    // Every monitor's port is closed before the program goes, whatever its handler is doing.
    ports.closeAll();
    std::this_thread::sleep_for(grace);
    exitNow(terminal, 0);
  }).detach();
}

void printBanner(tw::Console& console, const std::string& dataDir) {
  const std::string rule(46, '=');
  console.printLine(rule);
  console.printLine(std::string("  Tarnwick ") + tw::kVersion + " by Quorvale");
  console.printLine(rule);
  console.printLine("  Running at http://127.0.0.1:" + std::to_string(tw::kServicePort));
  console.printLine("  Keep this window open while you flash boards.");
  console.printLine("  Files are kept in: " + dataDir);
  console.printLine("");
}

// What a run that was killed left in the data folder: its jobs' scratch folders and a CLI
// install cut short. Only once the port is ours: a copy that finds it taken must not touch the
// files of the copy that runs.
void removeLeftovers(tw::Toolchain& toolchain) {
  toolchain.cli().removeLeftovers();
  tw::flash::removeLeftSketchFolders(toolchain.layout());
}

std::string pageAddress() { return "http://127.0.0.1:" + std::to_string(tw::kServicePort) + "/"; }

// Where no browser opens (no display, no helper), the console says once where the page is.
void startBrowserTask(tw::Console& console) {
  std::thread([&console] {
    std::this_thread::sleep_for(600ms);
    if (!tw::platform::openBrowser(pageAddress()))
      console.printLine("  Open " + pageAddress() + " in your browser to test a board.");
  }).detach();
}

std::string helpText() {
  const bool windows = std::string_view(tw::platform::osName()) == "windows";
  return std::string("Tarnwick ") + tw::kVersion +
         ": compiles and uploads Arduino sketches for the Quorvale designer.\n"
         "Usage: tarnwick [--help | --version]\n\n"
         "It serves " +
         pageAddress() +
         " (the designer and its own test page) until Ctrl+C.\n"
         "Data folder: " +
         tw::resolveLayout().shownDataDir +
         "\n\n"
         "Settings (environment):\n"
         "  TARNWICK_DIR          the data folder\n"
         "  TARNWICK_IDE_DIR      the Arduino IDE's data folder, whose board packages are reused\n"
         "                        (none: no reuse)\n"
         "  TARNWICK_NO_BROWSER   any value: the test page does not open at start\n"
         "  TARNWICK_CLI_HOST     the Arduino CLI's download server, host or host:port\n"
         "  https_proxy, no_proxy the proxy for the Arduino CLI download (also HTTPS_PROXY,\n"
         "                        all_proxy)\n\n" +
         (windows ? "Manual: README.txt beside tarnwick.exe.\n"
                  : "Manual: man tarnwick, and /usr/share/doc/tarnwick/README.md.\n");
}

// --help and --version print and end the program before it opens the port or a browser; any
// other argument is a mistake, answered with the help on standard error.
void handleArguments(int argc, char** argv) {
  if (argc < 2) return;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    tw::platform::writeStdout(std::string("Tarnwick ") + tw::kVersion + "\n");
    std::_Exit(0);
  }
  if (argc == 2 && arg == "--help") {
    tw::platform::writeStdout(helpText());
    std::_Exit(0);
  }
  tw::platform::writeStderr(helpText());
  std::_Exit(2);
}

// The data folder with its bin folder, and the CLI's configuration in it; a folder that cannot
// be made ends the program.
void makeDataFolder(Terminal& terminal, const tw::Layout& layout, tw::platform::Env& env) {
  if (tw::Status made = env.makeDirs(tw::joinPath(layout.dataDir, "bin"), 0755); !made)
    fatal(terminal,
          "Could not create the folder " + layout.shownDataDir + ": " + made.error().text());
  tw::writeConfig(layout, env);
}

// What the guard saw of the designer goes to the designer log.
tw::GuardEvents guardEventsOf(tw::doctor::DesignerLog& designer) {
  return {[&designer](const std::string& origin) { designer.designerPassed(origin); },
          [&designer](const std::string& origin) { designer.foreignRefused(origin); }};
}

// The listening socket on the service port. When it cannot be had, the program says so and
// ends: whatever the reason, the likely one is another copy of the program.
tw::http::Listener listenOrLeave(Terminal& terminal) {
  auto listener = tw::http::listenTcp("127.0.0.1", static_cast<std::uint16_t>(tw::kServicePort));
  if (listener) return std::move(*listener);
  terminal.console.printLine("Tarnwick is already running (or port " +
                             std::to_string(tw::kServicePort) +
                             " is busy). You can close this window.");
  waitEnter(terminal.console);
  exitNow(terminal, 0);
}

}  // namespace

int main(int argc, char** argv) {
  handleArguments(argc, argv);
  // Before any thread: the guardian is forked from this one thread, and ends what the CLI
  // started if this program is killed outright.
  tw::platform::startChildGuardian();
  // A client or a console that goes away must never end the program.
  tw::platform::ignoreBrokenPipe();
  // The root of every request and job context; only the stop sequence cancels it.
  auto appCtx = tw::Context::background();
  (void)tw::patterns();  // compiled now, so that no request pays for it
  const tw::Timings timings = tw::timingsFromEnv(tw::platform::getEnv);

  // The objects live until the process ends through _Exit: main never returns, so every thread
  // may use them to the end.
  tw::platform::Env& env = tw::platform::realEnv();
  Terminal terminal(env);
  tw::Console& console = terminal.console;
  tw::Toolchain toolchain(
      tw::resolveLayout(), console, env,
      {.cli = {.downloadHost = tw::cliDownloadHost(), .os = tw::platform::osName()}, .core = {}});
  const tw::Layout& layout = toolchain.layout();
  tw::JobSlot jobSlot;
  // The serial ports the monitors hold open; the flash job takes a port from it to upload.
  tw::serial::PortOwner ports(env);

  makeDataFolder(terminal, layout, env);
  tw::http::Listener listener = listenOrLeave(terminal);
  removeLeftovers(toolchain);

  // The host checks read the real system; they keep the last port listing and what the guard
  // saw of the designer.
  const tw::doctor::SystemRoots roots = env.roots();
  tw::doctor::PortMemory listedPorts;
  tw::doctor::DesignerLog designer(console, env);

  tw::Router routes = tw::buildRoutes(
      tw::StatusHandler([&jobSlot] { return jobSlot.busy(); }, layout.cliPath),
      tw::PortsHandler(toolchain, console, {.memory = &listedPorts}),
      tw::flash::FlashHandler(toolchain, jobSlot, console, appCtx, ports,
                              tw::doctor::holderLookup(roots)),
      tw::MonitorHandler(ports, tw::doctor::holderLookup(roots)),
      tw::flash::FlashManyHandler(toolchain, jobSlot, console, appCtx, ports,
                                  tw::doctor::holderLookup(roots)),
      tw::doctor::DoctorHandler(roots, listedPorts, designer), guardEventsOf(designer));

  tw::http::ServerConfig config;
  config.base = appCtx;
  config.headerTimeout = timings.headerTimeout;

  tw::platform::disableQuickEdit();
  startSignalTask(terminal, appCtx, ports, timings.stopGrace);
  printBanner(console, layout.shownDataDir);
  if (tw::platform::getEnv("TARNWICK_NO_BROWSER").empty()) startBrowserTask(console);

  tw::http::Server server(std::move(listener), std::move(routes), std::move(config));
  // The program never stops its server: run returns only when the listener broke.
  tw::Status served = server.run();
  if (!served) fatal(terminal, served.error().text());
  exitNow(terminal, 0);
}
