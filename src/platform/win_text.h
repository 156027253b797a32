// Windows helpers shared by the *_win.cpp files: UTF-8 <-> UTF-16 conversion and system errors
// as error values ("<context>: <the system's text>"), like posixError on POSIX systems.
#pragma once

#include <string>

#include "base/result.h"

namespace tw::platform {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// The system's text for a Win32 error code, without the trailing line break.
std::string winErrorText(unsigned long code);
// context + ": " + winErrorText(code).
Error winError(const std::string& context, unsigned long code);

}  // namespace tw::platform
