// Opening a web address in the user's default browser through the system's usual helper
// (xdg-open on Linux, rundll32 url.dll,FileProtocolHandler on Windows).
#pragma once

#include <string>

namespace tw::platform {

// Starts the helper and waits a few seconds for its answer: false when it could not be started
// or ended with a failure (no display, no browser), true otherwise. A helper still running then
// is left to finish on its own, and reaped.
bool openBrowser(const std::string& url);

}  // namespace tw::platform
