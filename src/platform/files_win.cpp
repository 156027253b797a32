#include <windows.h>

#include "platform/files.h"
#include "platform/win_text.h"

namespace tw::platform {
namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

DWORD attributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

Status makeDirsW(const std::wstring& path) {
  DWORD attr = attributes(path);
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return okStatus();
    return Error(winErrorText(ERROR_DIRECTORY));
  }
  // Make the parent first: strip trailing separators, then the last element. A drive root
  // ("C:\") or a bare drive ("C:") is never made.
  std::size_t end = path.size();
  while (end > 1 && isSep(path[end - 1])) --end;
  std::size_t sep = path.find_last_of(L"\\/", end - 1);
  if (sep != std::wstring::npos && sep > 0) {
    std::size_t parentEnd = sep;
    while (parentEnd > 1 && isSep(path[parentEnd - 1])) --parentEnd;
    std::wstring parent = path.substr(0, parentEnd);
    bool drive = parent.size() == 2 && parent[1] == L':';
    if (!drive) {
      if (Status s = makeDirsW(parent); !s) return s;
    }
  }
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (err == ERROR_ALREADY_EXISTS) {
      DWORD a = attributes(path);
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return okStatus();
    }
    return Error(winErrorText(err));
  }
  return okStatus();
}

}  // namespace

// Windows has no permission bits of this kind; new folders inherit their parent's access list.
Status makeDirs(const std::string& path, unsigned) {
  if (path.empty()) return Error(winErrorText(ERROR_PATH_NOT_FOUND));
  return makeDirsW(widen(path));
}

Status writeWholeFile(const std::string& path, std::string_view content, unsigned mode) {
  DWORD attrs = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(winErrorText(::GetLastError()));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(left > 0x40000000 ? 0x40000000 : left);
    if (!::WriteFile(h, p, want, &n, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return Error(winErrorText(err));
    }
    p += n;
    left -= n;
  }
  if (!::CloseHandle(h)) return Error(winErrorText(::GetLastError()));
  return okStatus();
}

Status replaceFile(const std::string& from, const std::string& to) {
  // Within one volume this is a rename, which replaces the target in one step.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return Error(winErrorText(::GetLastError()));
  return okStatus();
}

}  // namespace tw::platform
