// Child processes. A child gets an argument vector (never a shell), standard input from the null
// device, the inherited environment and folder, no descriptors or handles other than its standard
// streams, and a process group of its own (POSIX) or a job object (Windows), so that a console
// interrupt does not reach it and killing it ends its whole tree.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tw::platform {

// The ChildProcess class is declared below by the process layer's owner; the two functions here
// are what the rest of the program relies on.

struct Captured {
  std::string out;  // standard output, whole
  std::string err;  // standard error, apart
};

// Runs exe with args (not counting exe itself) bound to ctx and captures its output. Errors:
// the start error's text; "exit status N" for a non-zero exit (exitStatusText); a child killed
// because ctx ended reports exit code 1; an attempt made after ctx has ended fails at once with
// ctx's error text, without starting anything.
Result<Captured> runCapture(const Context::Ptr& ctx, const std::string& exe,
                            const std::vector<std::string>& args);

// "exit status " + the code, decimal below 65536, else lower-case hex with "0x".
std::string exitStatusText(unsigned long code);

}  // namespace tw::platform
