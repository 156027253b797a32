// Opening a web address in the user's default browser through the system's usual helper
// (xdg-open on Linux, rundll32 url.dll,FileProtocolHandler on Windows).
#pragma once

#include <string>

namespace tw::platform {

// Starts the helper and returns without waiting for it. A failure to start is ignored.
void openBrowser(const std::string& url);

}  // namespace tw::platform
