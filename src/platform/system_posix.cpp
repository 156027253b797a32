/*
 * Derives folders and paths from environment variables and the working folder, without checking
 * that the resulting paths exist.
 */
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system.h"

namespace tw::platform {
namespace {

std::optional<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  // An empty HOME counts as unset, so the password database entry of the real user id decides
  // instead.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

}  // namespace

const char* osName() { return "linux"; }

long processId() { return static_cast<long>(::getpid()); }

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> userCacheDir() {
  std::string xdg = getEnv("XDG_CACHE_HOME");
  // Like the usual convention, a relative XDG_CACHE_HOME is ignored.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  if (auto home = homeDir()) return *home + "/.cache";
  return std::nullopt;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string cwd(256, '\0');
  // ERANGE means the buffer is too small, so it doubles from 256 bytes; a failure at 2 MiB, or for
  // another reason, returns the path unresolved.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return path;
    cwd.resize(cwd.size() * 2);
  }
  // Cuts at the terminator, since leftover NULs would otherwise end up inside the joined path.
  cwd.resize(cwd.find('\0'));
  return cwd + "/" + path;
}

std::string tempDir() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string ideDataDir() {
  auto home = homeDir();
  if (!home) return "";
  return *home + "/.arduino15";
}

const char* cliFileName() { return "arduino-cli"; }

}  // namespace tw::platform
