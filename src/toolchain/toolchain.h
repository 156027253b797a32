// The Arduino CLI as the program drives it: the data folder's layout (with both configuration
// files and IDE reuse), the runner of CLI commands, the CLI installer and the board package
// installer, each with its own lock. main builds one and hands it to the handlers that run CLI
// commands; a test builds one on a temporary folder with its own options. The layout and the
// runner are read-only once built; the installers may be called from any thread.
#pragma once

#include <utility>

#include "console/console.h"
#include "platform/env.h"
#include "toolchain/cli_install.h"
#include "toolchain/core_install.h"
#include "toolchain/layout.h"
#include "toolchain/runner.h"

namespace tw {

class Toolchain {
 public:
  struct Options {
    CliInstaller::Options cli;
    CoreInstaller::Options core;
  };

  // Every CLI command, and every watchdog thread, starts through env. The installers' notices
  // go to console; both must outlive the toolchain.
  Toolchain(Layout layout, Console& console, platform::Env& env, Options options)
      : layout_(std::move(layout)),
        runner_(layout_.cliPath, env),
        cli_(layout_, console, env, std::move(options.cli)),
        core_(layout_, runner_, options.core) {}
  Toolchain(const Toolchain&) = delete;
  Toolchain& operator=(const Toolchain&) = delete;

  const Layout& layout() const { return layout_; }
  const Runner& runner() const { return runner_; }
  // The Env the toolchain was built with, for the jobs that drive it.
  platform::Env& env() const { return runner_.env(); }
  CliInstaller& cli() { return cli_; }
  CoreInstaller& core() { return core_; }

 private:
  const Layout layout_;
  const Runner runner_;
  CliInstaller cli_;
  CoreInstaller core_;
};

}  // namespace tw
