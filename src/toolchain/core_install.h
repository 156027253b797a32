// Installs the board package (core) an FQBN needs: reused from the Arduino IDE when it has it,
// found installed in the program's own data folder, or installed now through the Arduino CLI
// with index updates, stall restarts, clearing of damaged downloads and pauses between tries.
// ensureCore calls take turns on one process-wide lock (coreMu), held for the whole call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/line.h"
#include "base/result.h"
#include "platform/process.h"

namespace tw {

inline constexpr int kIndexUpdateTries = 3;
inline constexpr int kCoreInstallTries = 8;

// Makes sure the core of fqbn can be used. Status sentences and the CLI's output lines go to
// onLine; the error's text is meant for the user as it is. The CLI commands and their
// watchdogs start through launch; a watchdog that cannot start ends the call with its
// std::system_error.
Status ensureCore(const Context::Ptr& ctx, const std::string& fqbn, const LineFn& onLine,
                  const platform::Launcher& launch = platform::systemLauncher());

// True when a line, in lower case, holds a word by which the CLI reports a damaged download.
bool brokenArchive(const std::vector<std::string>& lines);

// The message after a try that the watchdog stopped: the stall limit in whole seconds, the number
// of the next try and kCoreInstallTries.
std::string stallMessage(std::chrono::nanoseconds stall, int nextTry);

// For tests only: replaces the stall limit (60 s) and the pause after a plain failure (5 s).
void setCoreTimingsForTest(std::chrono::nanoseconds stall, std::chrono::nanoseconds retry);

}  // namespace tw
