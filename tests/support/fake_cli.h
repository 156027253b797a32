// Puts the fake Arduino CLI (tests/fakes) where the program looks for the real one, feeds it a
// scenario and reads back what it was called with. The scenario format is in tests/fakes/README.md.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace twtest {

// Where an installed fake lives and the two files it uses when FAKE_CLI_SCENARIO and
// FAKE_CLI_LOG are not set: both sit beside the executable.
struct FakeCli {
  std::filesystem::path exe;       // <dataDir>/bin/arduino-cli
  std::filesystem::path scenario;  // <dataDir>/bin/arduino-cli.scenario
  std::filesystem::path log;       // <dataDir>/bin/arduino-cli.log (call counters: log + ".count")
};

// Copies the built fake to <dataDir>/bin/arduino-cli with mode 0755, replacing any file there.
FakeCli installFakeCli(const std::filesystem::path& dataDir);

// Writes a scenario file whole (through a temporary file and a rename, so a fake that starts
// meanwhile reads either the old or the new scenario, never half of one).
void writeScenario(const std::filesystem::path& file, const std::string& text);

// The recorded calls, oldest first, each as its arguments after the program name (so the
// "--config-file" pair is included). "#spawned" lines are left out. A missing log gives no calls.
std::vector<std::vector<std::string>> readCallLog(const std::filesystem::path& log);

// The pids that "spawn" steps recorded in the log, oldest first.
std::vector<pid_t> readSpawnedPids(const std::filesystem::path& log);

}  // namespace twtest
