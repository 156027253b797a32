// The data-folder layout a test builds its toolchain objects on: a folder the test made, the CLI
// at a path of the test's choosing, both configuration files inside the folder, IDE reuse off.
#pragma once

#include <filesystem>

#include "toolchain/layout.h"

namespace twtest {

inline tw::Layout layoutIn(const std::filesystem::path& dataDir,
                           const std::filesystem::path& cliPath) {
  tw::Layout layout;
  layout.dataDir = dataDir.string();
  layout.cliPath = cliPath.string();
  layout.cliConfig = (dataDir / "arduino-cli.yaml").string();
  layout.ideConfig = (dataDir / "arduino-cli-ide.yaml").string();
  layout.ideDir = "none";
  return layout;
}

}  // namespace twtest
