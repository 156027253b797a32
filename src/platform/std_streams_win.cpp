#include <windows.h>

#include <string>

#include "platform/std_streams.h"
#include "platform/win_text.h"

namespace tw::platform {

namespace {

void writeAll(DWORD stream, std::string_view bytes) {
  HANDLE out = ::GetStdHandle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || bytes.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 whatever its code page; our text is UTF-8.
    std::wstring w = widen(std::string(bytes));
    const wchar_t* p = w.data();
    DWORD left = static_cast<DWORD>(w.size());
    while (left > 0) {
      DWORD n = 0;
      if (!::WriteConsoleW(out, p, left, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
    return;
  }
  // A pipe or file gets the bytes as they are.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(left > 0x10000000 ? 0x10000000 : left);
    if (!::WriteFile(out, p, want, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

}  // namespace

void writeStdout(std::string_view bytes) { writeAll(STD_OUTPUT_HANDLE, bytes); }

void writeStderr(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes); }

void readStdinLine() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(in, &mode)) {
    // A console in line mode gives the whole line (with CR LF) to one read.
    wchar_t buf[256];
    for (;;) {
      DWORD n = 0;
      if (!::ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) return;
      for (DWORD i = 0; i < n; ++i)
        if (buf[i] == L'\n') return;
    }
  }
  for (;;) {
    char c;
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
  }
}

}  // namespace tw::platform
