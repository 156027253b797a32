#include <windows.h>

#include "platform/console_mode.h"

namespace tw::platform {

void disableQuickEdit() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return;  // not a console
  // Quick-edit off (0x40); extended flags (0x80) must be set for that change to take effect.
  mode = (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS;
  ::SetConsoleMode(in, mode);
}

}  // namespace tw::platform
