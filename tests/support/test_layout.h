// The data-folder layout a test builds its toolchain objects on: a folder the test made, the CLI
// at a path of the test's choosing, both configuration files inside the folder, IDE reuse off.
#pragma once

#include <filesystem>
#include <string>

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

// The exact text a configuration file must hold for a CLI data folder, downloads folder and
// user folder, each written as it should appear (forward slashes).
inline std::string expectedConfigText(const std::string& data, const std::string& downloads,
                                      const std::string& user) {
  return "board_manager:\n"
         "  additional_urls:\n"
         "    - https://espressif.github.io/arduino-esp32/package_esp32_index.json\n"
         "directories:\n"
         "  data: \"" +
         data + "\"\n  downloads: \"" + downloads + "\"\n  user: \"" + user +
         "\"\n"
         "library:\n"
         "  enable_unsafe_install: false\n";
}

}  // namespace twtest
