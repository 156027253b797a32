/*
 * Judges a process by the state letter in its /proc stat line, and waits for an end by asking
 * again every 10 ms, which also works for processes that are not children of the test.
 */
#include "support/processes.h"

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

namespace twtest {

bool processAlive(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool waitUntilGone(long pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (processAlive(pid)) {
    // Checked after the look at the process, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

KillOnExit::~KillOnExit() {
  // kill with pid 0 would signal the test's own process group.
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace twtest
