// Installs the board package (core) an FQBN needs: reused from the Arduino IDE when it has it,
// found installed in the program's own data folder, or installed now through the Arduino CLI
// with index updates, stall restarts, clearing of damaged downloads and pauses between tries.
// Calls of one installer take turns on its lock (coreMu), held for the whole call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/line.h"
#include "base/mutex.h"
#include "base/result.h"
#include "toolchain/layout.h"
#include "toolchain/runner.h"

namespace tw {

inline constexpr int kIndexUpdateTries = 3;
inline constexpr int kCoreInstallTries = 8;

class CoreInstaller {
 public:
  struct Options {
    // The stall limit of every index update and install run.
    std::chrono::nanoseconds stallLimit{std::chrono::seconds(60)};
    // The pause after a try that failed without a stall or a damaged download.
    std::chrono::nanoseconds retryPause{std::chrono::seconds(5)};
  };

  // Installs into layout through runner; both must outlive the installer.
  CoreInstaller(const Layout& layout, const Runner& runner, Options options)
      : layout_(layout), runner_(runner), options_(options) {}

  // Makes sure the core of fqbn can be used. Status sentences and the CLI's output lines go to
  // onLine; the error's text is meant for the user as it is. A watchdog that cannot start ends
  // the call with its std::system_error.
  Status ensure(const Context::Ptr& ctx, const std::string& fqbn, const LineFn& onLine)
      EXCLUDES(coreMu_);

 private:
  Status updateIndex(const Context::Ptr& ctx, const LineFn& onLine) REQUIRES(coreMu_);
  Status install(const Context::Ptr& ctx, const std::string& core, const LineFn& onLine)
      REQUIRES(coreMu_);

  const Layout& layout_;
  const Runner& runner_;
  const Options options_;
  Mutex coreMu_;  // held for a whole ensure, retries included
};

// True when a line, in lower case, holds a word by which the CLI reports a damaged download.
bool brokenArchive(const std::vector<std::string>& lines);

// The message after a try that the watchdog stopped: the stall limit in whole seconds, the number
// of the next try and kCoreInstallTries.
std::string stallMessage(std::chrono::nanoseconds stall, int nextTry);

}  // namespace tw
