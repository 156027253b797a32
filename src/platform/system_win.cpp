/*
 * Asks Windows through its wide-character calls, widening UTF-8 arguments before a call and
 * narrowing the UTF-16 results after it.
 */
#include <windows.h>
#include <shlobj.h>

#include "platform/system.h"
#include "platform/win_text.h"

namespace tw::platform {
namespace {

std::optional<std::string> localAppData() {
  PWSTR path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path && *path)
    out = narrow(path);
  // The shell allocated this buffer and the caller must free it, which is due even when the lookup
  // failed.
  if (path) ::CoTaskMemFree(path);
  if (!out) {
    std::string env = getEnv("LOCALAPPDATA");
    if (!env.empty()) out = env;
  }
  return out;
}

}  // namespace

const char* osName() { return "windows"; }

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  // The sizing call counts the terminator but the filling call does not: for "abc" n is 4, then 3,
  // and the resize drops the NUL.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::optional<std::string> userCacheDir() { return localAppData(); }

std::string absolutePath(const std::string& path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  bool letter =
      !path.empty() && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  // Fully qualified paths return unchanged, so "C:\a\..\b" keeps its dots; "C:x" has no separator
  // after the colon and goes on to the system call.
  bool drive = path.size() >= 3 && letter && path[1] == ':' && sep(path[2]);
  bool unc = path.size() >= 2 && sep(path[0]) && sep(path[1]);
  if (path.empty() || drive || unc) return path;
  std::wstring wide = widen(path);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  DWORD got = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  // Success gives a length below n; n or more is a required size, and the buffer then holds no
  // usable path.
  if (got == 0 || got >= n) return path;
  full.resize(got);
  return narrow(full);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring t(buf, n);
  // GetTempPath ends the folder with a backslash; the program's paths never end with one.
  while (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
  // The trim stops at three characters to keep a root such as "C:\" whole, because "C:" alone
  // means the current folder on that drive.
  return narrow(t);
}

std::string ideDataDir() {
  auto base = localAppData();
  return base ? *base + "\\Arduino15" : "";
}

const char* cliFileName() { return "arduino-cli.exe"; }

}  // namespace tw::platform
