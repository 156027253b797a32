// The data-folder layout a test builds its toolchain objects on: a folder the test made, the CLI
// at a path of the test's choosing, both configuration files inside the folder, IDE reuse off.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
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

// What the CLI reads from a configuration file, as "section.key" (a list item "section.key.N")
// and its value: the YAML the program writes, two levels of keys, list items, double-quoted
// values taken without escapes (the writer escapes nothing). A line that is none of these is
// kept under "unreadable.N", so that a stray line fails the comparison.
inline std::map<std::string, std::string> configSettings(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream in(text);
  std::string line, section, key;
  int items = 0, unreadable = 0;
  auto value = [](std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
  };
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(": ");
    if (line.size() > 1 && line[0] != ' ' && line.back() == ':') {
      section = line.substr(0, line.size() - 1);
    } else if (line.rfind("  ", 0) == 0 && line[2] != ' ' && line.back() == ':') {
      key = section + "." + line.substr(2, line.size() - 3);
      items = 0;
    } else if (line.rfind("    - ", 0) == 0 && !key.empty()) {
      settings[key + "." + std::to_string(items++)] = line.substr(6);
    } else if (line.rfind("  ", 0) == 0 && line[2] != ' ' && colon != std::string::npos) {
      settings[section + "." + line.substr(2, colon - 2)] = value(line.substr(colon + 2));
    } else {
      settings["unreadable." + std::to_string(unreadable++)] = line;
    }
  }
  return settings;
}

// The settings of a configuration file for a CLI data folder, downloads folder and user folder,
// each as it should appear (forward slashes).
inline std::map<std::string, std::string> expectedConfig(const std::string& data,
                                                         const std::string& downloads,
                                                         const std::string& user) {
  return {
      {"board_manager.additional_urls.0",
       "https://espressif.github.io/arduino-esp32/package_esp32_index.json"},
      {"directories.data", data},
      {"directories.downloads", downloads},
      {"directories.user", user},
      {"library.enable_unsafe_install", "false"},
  };
}

}  // namespace twtest
