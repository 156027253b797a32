// The CLI folder layout: the data folder and the file paths inside it, resolved once by main and
// read-only afterwards, and the two Arduino CLI configuration files: the own one, and the one that
// shares the Arduino IDE's installed board packages. Also decides which of the two a board's
// compile uses.
#pragma once

#include <string>

// joinPath, with which the layout and its users make the paths inside its folders.
#include "platform/file_path.h"
#include "platform/env.h"

namespace tw {

struct Layout {
  // TARNWICK_DIR, else the user cache folder + "Tarnwick", else temp + "Tarnwick"; when that is
  // relative, resolved against the working folder at start, so that no path handed to the CLI
  // depends on the folder it runs in or can be taken for an option ("-tw/sketches/...").
  std::string dataDir;
  std::string shownDataDir;  // the same as given, before resolving: what the user is shown
  std::string cliPath;       // dataDir/bin/arduino-cli (+ ".exe" on Windows)
  std::string cliConfig;     // dataDir/arduino-cli.yaml
  std::string ideConfig;     // dataDir/arduino-cli-ide.yaml
  std::string ideDir;        // TARNWICK_IDE_DIR, else the IDE's data folder; "" or "none": no reuse
};

// Resolves the values from the environment (TARNWICK_DIR, TARNWICK_IDE_DIR) and the platform's
// folders (the IDE's data folder when TARNWICK_IDE_DIR is unset or empty).
Layout resolveLayout();

// The whole text of one configuration file whose CLI data folder is dataFolder; downloads and
// user folders lie in layout.dataDir.
std::string configText(const Layout& layout, const std::string& dataFolder);
// Writes cliConfig and, while IDE reuse is on, ideConfig, through env. Failures are ignored.
void writeConfig(const Layout& layout, platform::Env& env);

// "vendor:arch" of an FQBN.
std::string coreOf(const std::string& fqbn);
// True when the layout's IDE data folder holds an installed version of the core.
bool ideHasCore(const Layout& layout, const std::string& coreId);
// The configuration file a compile or upload for this FQBN uses; asked afresh each time.
std::string cfgFor(const Layout& layout, const std::string& fqbn);

}  // namespace tw
