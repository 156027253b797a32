// File-system operations that need permission modes, which the standard library cannot set at
// creation, and the replacing rename. Error texts are the system's own (for example "Not a
// directory"). Thread-safe.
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

// Renames the file from to the name to in one step, replacing a file that has that name: anyone
// who looks at to sees either the old file or the whole new one. Both lie in the same folder.
Status replaceFile(const std::string& from, const std::string& to);

}  // namespace tw::platform
