// Words for the failures of the Windows download (WinHTTP's error codes and a proxy's answer),
// like those libcurl gives on Linux. Pure functions, so that they are built and tested on both.
#pragma once

#include <optional>
#include <string>

namespace tw::platform {

// The words for one of WinHTTP's common failure codes (the name not resolved, no connection, a
// time-out, a certificate problem), with the code in brackets after them: "could not resolve the
// server's name (error 12007)". nullopt for any other code.
std::optional<std::string> winHttpFailureText(unsigned long code);

// The failure for an HTTP status other than 200: "HTTP <code>", with words before it for a
// proxy that asks for a password (407).
std::string httpStatusFailureText(unsigned long status);

}  // namespace tw::platform
