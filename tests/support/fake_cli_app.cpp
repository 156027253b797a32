/*
 * Runs the program against the fake CLI and clears up its processes after the test. start installs
 * the fake and its scenario in the data folder, launches the program and waits for the banner and
 * the port. A test then ends the program through stopDuringJob, or leaves it to TearDown to kill.
 * TearDown finds leftover processes by the fake's log and by the data folder's path.
 */
#include "support/fake_cli_app.h"

#include <signal.h>

#include <algorithm>

#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/processes.h"
#include "support/service.h"

namespace twtest {

namespace fs = std::filesystem;

std::vector<long> processesMentioning(const std::string& text) {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    // Process folders in /proc have all-digit names; the check also keeps stol from throwing on
    // names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readProcFile(entry.path() / "cmdline");
    long pid = std::stol(name);
    if (cmd.find(text) != std::string::npos && processAlive(pid)) out.push_back(pid);
  }
  return out;
}

void FakeCliAppTest::start(const std::string& scenario, AppProcess::Env env) {
  fake = installFakeCli(data);
  writeScenario(fake.scenario, scenario);
  if (!env.count("TARNWICK_IDE_DIR")) env["TARNWICK_IDE_DIR"] = "none";
  app.emplace(AppProcess::tarnwickUnder(launchUnder, data.string(), env));
  // The banner comes after the listener is open; a copy that found the port taken says so.
  ASSERT_TRUE(app->waitForOutput("  Running at http://127.0.0.1:47210\n")) << app->output();
  ASSERT_TRUE(waitForPort(kServicePort)) << app->output();
}

void FakeCliAppTest::TearDown() {
  for (pid_t p : spawned())
    if (processAlive(p)) ::kill(p, SIGKILL);
  if (app) {
    app->signal(SIGKILL);
    app->waitExit();
  }
  // The sweep comes after the program was killed, so that it cannot start another fake behind it.
  for (long pid : processesMentioning(data.string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// No answer gives an empty body and so false, the same as an idle program.
bool FakeCliAppTest::statusBusy() const {
  auto r = httpRequest(kServicePort, "GET", "/status");
  return r.body.find("\"busy\":true") != std::string::npos;
}

std::vector<pid_t> FakeCliAppTest::spawned() const { return readSpawnedPids(fake.log); }

std::vector<Event> FakeCliAppTest::stopDuringJob(StreamedJob& job) {
  app->signal(SIGTERM);
  std::vector<Event> events = job.rest(std::chrono::seconds(5));
  EXPECT_FALSE(events.empty());
  if (!events.empty()) {
    EXPECT_EQ(events.back().t(), "done");
    EXPECT_EQ(events.back().str("error"), kStoppedSentence);
    EXPECT_NE(events.back().raw.find("\"ok\":false"), std::string::npos) << events.back().raw;
  }
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [](const Event& e) { return e.t() == "done"; }),
      1);
  EXPECT_EQ(app->waitExit(std::chrono::seconds(5)), 0);
  const std::string out = app->output();
  const std::string stopping = "  Stopping Tarnwick\xE2\x80\xA6\n";
  const std::size_t at = out.find(stopping);
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) {
    // From the stopping line on, the output must be that line alone; what came before is not
    // checked.
    EXPECT_EQ(out.substr(at), stopping) << out;
  }
  // With app empty, TearDown skips the program and just clears leftover processes.
  app.reset();
  return events;
}

}  // namespace twtest
