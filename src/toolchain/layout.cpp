#include "toolchain/layout.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs_path.h"
#include "platform/system.h"

namespace tw {
namespace {

// Espressif's published board-manager index for its ESP32 Arduino core.
constexpr const char* kEspressifIndex =
    "https://espressif.github.io/arduino-esp32/package_esp32_index.json";

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool ideReuseOn(const std::string& ideDir) { return !ideDir.empty() && ideDir != "none"; }

}  // namespace

Layout resolveLayout() {
  Layout p;
  p.dataDir = platform::getEnv("TARNWICK_DIR");
  if (p.dataDir.empty()) {
    if (auto cache = platform::userCacheDir())
      p.dataDir = joinPath(*cache, "Tarnwick");
    else
      p.dataDir = joinPath(platform::tempDir(), "Tarnwick");
  }
  p.shownDataDir = p.dataDir;
  if (std::string absolute = platform::absolutePath(p.dataDir); absolute != p.dataDir)
    p.dataDir = cleanFilePath(absolute, nativePathStyle());
  p.cliPath = joinPath(joinPath(p.dataDir, "bin"), platform::cliFileName());
  p.cliConfig = joinPath(p.dataDir, "arduino-cli.yaml");
  p.ideConfig = joinPath(p.dataDir, "arduino-cli-ide.yaml");
  p.ideDir = platform::getEnv("TARNWICK_IDE_DIR");
  if (p.ideDir.empty()) p.ideDir = platform::ideDataDir();
  return p;
}

std::string configText(const Layout& layout, const std::string& dataFolder) {
  const std::string& dataDir = layout.dataDir;
  std::string text;
  text += "board_manager:\n";
  text += "  additional_urls:\n";
  text += std::string("    - ") + kEspressifIndex + "\n";
  text += "directories:\n";
  text += "  data: \"" + forwardSlashes(dataFolder) + "\"\n";
  text += "  downloads: \"" + forwardSlashes(joinPath(dataDir, "downloads")) + "\"\n";
  text += "  user: \"" + forwardSlashes(joinPath(dataDir, "Arduino")) + "\"\n";
  text += "library:\n";
  text += "  enable_unsafe_install: false\n";
  return text;
}

void writeConfig(const Layout& p, platform::Env& env) {
  // A file that cannot be written shows up later as a failing CLI command; nothing to say now.
  (void)env.writeWholeFile(p.cliConfig, configText(p, joinPath(p.dataDir, "arduino15")), 0644);
  if (ideReuseOn(p.ideDir)) (void)env.writeWholeFile(p.ideConfig, configText(p, p.ideDir), 0644);
}

std::string coreOf(const std::string& fqbn) {
  std::size_t first = fqbn.find(':');
  if (first == std::string::npos) return fqbn;  // not an FQBN; callers pass validated ones
  std::size_t second = fqbn.find(':', first + 1);
  return fqbn.substr(0, second);
}

bool ideHasCore(const Layout& layout, const std::string& coreId) {
  const std::string& ideDir = layout.ideDir;
  if (!ideReuseOn(ideDir)) return false;
  std::size_t colon = coreId.find(':');
  if (colon == std::string::npos) return false;
  std::string vendor = coreId.substr(0, colon);
  std::string arch = coreId.substr(colon + 1);
  std::string archDir =
      joinPath(joinPath(joinPath(joinPath(ideDir, "packages"), vendor), "hardware"), arch);

  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(platform::fsPath(archDir), ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    names.push_back(platform::utf8Path(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // A status query that follows links; it fails for a missing file and a dangling link.
    std::error_code sec;
    (void)fs::status(platform::fsPath(joinPath(joinPath(archDir, name), "platform.txt")), sec);
    if (!sec) return true;
  }
  return false;
}

std::string cfgFor(const Layout& layout, const std::string& fqbn) {
  return ideHasCore(layout, coreOf(fqbn)) ? layout.ideConfig : layout.cliConfig;
}

}  // namespace tw
