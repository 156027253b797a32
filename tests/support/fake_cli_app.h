// A test that runs the program on a fresh data folder with the fake Arduino CLI installed in it,
// and the polling helper such tests wait with.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/fake_cli.h"
#include "support/job_events.h"
#include "support/streamed_job.h"
#include "support/temp_dir.h"

namespace twtest {

// True as soon as pred() is; false when it still is not after limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Running processes whose command line mentions text (a data folder names one test's fakes).
std::vector<long> processesMentioning(const std::string& text);

class FakeCliAppTest : public ::testing::Test {
 protected:
  // Installs the fake with this scenario and starts the program on data, with IDE reuse off
  // unless env sets TARNWICK_IDE_DIR. Fails the test unless the banner says it runs and the
  // port answers.
  void start(const std::string& scenario, AppProcess::Env env = {});
  // Kills the program, whatever the fake spawned, and any process that names the data folder:
  // nothing a test started outlives it.
  void TearDown() override;
  // Whether GET /status says a job is running.
  bool statusBusy() const;
  // The processes the fake CLI spawned ("spawn" steps), in order.
  std::vector<pid_t> spawned() const;
  // Stops the program (SIGTERM) while job runs and checks how a job that the stop ends ends:
  // exactly one done event, the last, failed with the stop sentence; the program's exit with 0;
  // nothing on the console after "Stopping Tarnwick…". Returns the job's events; the program is
  // gone afterwards.
  std::vector<Event> stopDuringJob(StreamedJob& job);

  // When set, start runs the program through this wrapper (AppProcess::tarnwickUnder).
  std::vector<std::string> launchUnder;
  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  FakeCli fake;
  std::optional<AppProcess> app;
};

}  // namespace twtest
