// POSIX system errors as error values. Every errno that reaches a caller is turned into an Error
// here, so that all such texts read alike: what was being done, ": ", the system's description.
// Used by the *_posix.cpp files only.
#pragma once

#include <string>

#include "base/result.h"

namespace tw::platform {

// context + ": " + the system's text for err, e.g. "could not start x: No such file or directory".
Error posixError(const std::string& context, int err);

}  // namespace tw::platform
