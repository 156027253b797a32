// Looking at processes from a test: whether one still runs, waiting for one to go, and killing
// one that a test left running on purpose.
#pragma once

#include <chrono>

namespace twtest {

// True while the process exists and is not a zombie.
bool processAlive(long pid);
// Waits until the process is gone (or a zombie); true when it went within the limit.
bool waitUntilGone(long pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Kills pid (SIGKILL) when the scope ends, if it was set.
struct KillOnExit {
  long pid = 0;
  KillOnExit() = default;
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  ~KillOnExit();
};

}  // namespace twtest
