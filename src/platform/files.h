// File-system operations that need permission modes, which the standard library cannot set at
// creation. Error texts are the system's own (for example "Not a directory"). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::platform {

// Creates the folder and any missing parents, each with the given mode (less the umask).
// Succeeds when the folder already exists.
Status makeDirs(const std::string& path, unsigned mode);

// Creates the file or replaces its whole content; a new file gets the given mode (less the
// umask), an existing one keeps its own.
Status writeWholeFile(const std::string& path, std::string_view content, unsigned mode);

}  // namespace tw::platform
