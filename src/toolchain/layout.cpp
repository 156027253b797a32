#include "toolchain/layout.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/fs_path.h"
#include "platform/system.h"

namespace tw {
namespace {

// Espressif's published board-manager index for its ESP32 Arduino core.
constexpr const char* kEspressifIndex =
    "https://espressif.github.io/arduino-esp32/package_esp32_index.json";

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lexical clean-up of a path: one separator between elements, no "." elements, ".." taking
// away the element before it (and dropped right after the root), no trailing separator.
// Windows paths may use either slash and are written with backslashes; a drive ("C:") and the
// server and share of a UNC path ("\\server\share") belong to the root and are kept as they
// are; device and verbatim paths ("\\.\", "\\?\") only lose repeated and trailing separators,
// because their elements are not to be interpreted.
std::string cleanPath(const std::string& path, PathStyle style) {
  const bool win = style == PathStyle::windows;
  const char sep = win ? '\\' : '/';
  auto isSep = [win](char c) { return c == '/' || (win && c == '\\'); };
  if (path.empty()) return ".";

  std::string out;
  std::size_t i = 0;
  bool rooted = false;
  bool unc = false;
  if (win && path.size() >= 4 && path[0] == '\\' && path[1] == '\\' &&
      (path[2] == '?' || path[2] == '.') && path[3] == '\\') {
    out = path.substr(0, 4);
    for (std::size_t k = 4; k < path.size(); ++k)
      if (path[k] != '\\' || out.back() != '\\') out.push_back(path[k]);
    if (out.size() > 4 && out.back() == '\\') out.pop_back();
    return out;
  }
  if (win && path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    unc = rooted = true;
    i = 2;
    out = "\\\\";
    for (int name = 0; name < 2; ++name) {  // the server, then the share
      if (name > 0)
        while (i < path.size() && isSep(path[i])) ++i;
      if (i == path.size()) break;
      std::size_t start = i;
      while (i < path.size() && !isSep(path[i])) ++i;
      if (name > 0) out.push_back('\\');
      out += path.substr(start, i - start);
    }
  } else if (win && path.size() >= 2 && asciiLetter(path[0]) && path[1] == ':') {
    out = path.substr(0, 2);
    i = 2;
  }
  if (!unc) rooted = i < path.size() && isSep(path[i]);

  std::vector<std::string> parts;
  while (i < path.size()) {
    while (i < path.size() && isSep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !isSep(path[i])) ++i;
    if (i == start) break;
    std::string elem = path.substr(start, i - start);
    if (elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  if (rooted && !unc) out.push_back(sep);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || unc) out.push_back(sep);
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

PathStyle nativeStyle() {
#if defined(_WIN32)
  return PathStyle::windows;
#else
  return PathStyle::posix;
#endif
}

bool ideReuseOn(const std::string& ideDir) { return !ideDir.empty() && ideDir != "none"; }

}  // namespace

std::string joinPath(const std::string& a, const std::string& b, PathStyle style) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  return cleanPath(a + (style == PathStyle::windows ? '\\' : '/') + b, style);
}

std::string joinPath(const std::string& a, const std::string& b) {
  return joinPath(a, b, nativeStyle());
}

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
    p.dataDir = cleanPath(absolute, nativeStyle());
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
