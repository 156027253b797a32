// A simulated Arduino Uno (tests/real/sim_uno) for a test: started by the constructor, which
// waits until its port exists, and stopped with SIGTERM when the object goes. Its port is a
// pseudo-terminal the program's port pattern accepts; opening it resets the board, as a real
// Uno's DTR line does, and once a sketch is uploaded the sketch's serial output arrives there.
// Only in builds that have the real toolchain (TW_REAL_AVR in CMake); elsewhere the constructor
// throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.h"

namespace twtest {

// True when this build has the simulated board and the stand-in CLI.
bool simBoardBuilt();
// The stand-in Arduino CLI of this build (real compile and upload), to be copied where the
// program looks for the CLI.
std::string realCliPath();
// Puts the stand-in CLI where the program looks for the CLI in the data folder data and starts
// the program there, with IDE reuse off, the boards' ports in the stand-in's board list and its
// build folders below buildDir. The caller waits for the program to serve.
AppProcess startOnRealCli(const std::filesystem::path& data, const std::vector<std::string>& boards,
                          const std::filesystem::path& buildDir, AppProcess::Env env = {});

class SimBoard {
 public:
  struct Options {
    bool ignoreReset = false;  // never enters the bootloader: uploads get no answer
    std::string hex;           // a sketch in the flash from the start; empty: a blank board
  };
  SimBoard() : SimBoard(Options{}) {}
  explicit SimBoard(const Options& options);
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // The port, such as "/dev/pts/3".
  const std::string& port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; the exit status (128 + signal when killed), nullopt when it did not
  // end within the limit (it is killed then).
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// Opens the port (which resets the board), reads what the board prints until text has arrived or
// the limit has passed, closes the port and returns everything read.
std::string readPortUntil(const std::string& port, const std::string& text,
                          std::chrono::milliseconds limit);

}  // namespace twtest
