// Facts about the system the program runs on: its name, its user folders, its file names.
#pragma once

#include <optional>
#include <string>

namespace tw::platform {

// "linux" or "windows": the system whose CLI release archive the program installs.
const char* osName();
// "amd64" or "arm64": the processor the program was built for, which picks the archive too.
constexpr const char* archName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}
// The user cache folder (Linux: $XDG_CACHE_HOME or ~/.cache; Windows: LocalAppData); nullopt
// when it cannot be determined.
std::optional<std::string> userCacheDir();
// The temporary-files folder (Linux: $TMPDIR or /tmp; Windows: the temporary path).
std::string tempDir();
// The Arduino IDE's data folder (Linux: ~/.arduino15; Windows: LocalAppData\Arduino15); empty
// when it cannot be determined.
std::string ideDataDir();
// The CLI's file name: "arduino-cli" plus the executable suffix.
const char* cliFileName();
// path itself when it is absolute; otherwise path resolved against the working folder (on
// Windows by the system's rules, which also cover "\\x" and "C:x"). path itself when the working
// folder cannot be found.
std::string absolutePath(const std::string& path);
// The value of an environment variable, or empty when unset.
std::string getEnv(const char* name);
// This process's id.
long processId();

}  // namespace tw::platform
