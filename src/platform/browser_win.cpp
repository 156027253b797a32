#include <windows.h>

#include <string>

#include "platform/browser.h"
#include "platform/win_text.h"

namespace tw::platform {

bool openBrowser(const std::string& url) {
  // rundll32 hands the rest of its command line to the handler as it is, so the address is not
  // quoted. The helper inherits no handle of ours, gets no console window and its own process
  // group, so a Ctrl+C in our console leaves the browser alone.
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + widen(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  // rundll32 tells nothing of how the handler fared: a helper that started counts as opened.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

}  // namespace tw::platform
