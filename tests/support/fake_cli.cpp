/*
 * Installs the fake CLI in a data folder and exchanges plain files with it. The scenario goes in
 * through a rename, and calls and spawned pids come back from one shared log. readCallLog and
 * readSpawnedPids divide that log by the "#spawned " prefix, so a line belongs to one of them.
 */
#include "support/fake_cli.h"

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace twtest {

FakeCli installFakeCli(const fs::path& dataDir) {
  fs::path bin = dataDir / "bin";
  fs::create_directories(bin);
  FakeCli fake{bin / "arduino-cli", bin / "arduino-cli.scenario", bin / "arduino-cli.log"};
  // Remove first: overwriting a program that still runs fails with ETXTBSY.
  fs::remove(fake.exe);
  fs::copy_file(TW_FAKE_CLI, fake.exe);
  fs::permissions(fake.exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  return fake;
}

void writeScenario(const fs::path& file, const std::string& text) {
  fs::path tmp = file;
  tmp += ".tmp";
  writeFile(tmp, text);
  fs::rename(tmp, file);
}

namespace {

std::vector<std::string> logLines(const fs::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::vector<std::string>> readCallLog(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : logLines(log)) {
    if (line.rfind("#spawned ", 0) == 0) continue;
    std::vector<std::string> args;
    // An empty line is a call without arguments, so it yields an empty list rather than one empty
    // string.
    if (!line.empty()) {
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        // At the last field tab is npos, and the huge count takes the rest of the line. "a\t\tb"
        // gives a, an empty string and b.
        args.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

// Parsing starts at offset 9, the length of the prefix: "#spawned 4711" gives 4711.
std::vector<pid_t> readSpawnedPids(const fs::path& log) {
  std::vector<pid_t> pids;
  for (const std::string& line : logLines(log))
    if (line.rfind("#spawned ", 0) == 0)
      pids.push_back(static_cast<pid_t>(std::strtol(line.c_str() + 9, nullptr, 10)));
  return pids;
}

}  // namespace twtest
