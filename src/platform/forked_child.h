// What the POSIX child processes, the browser helper and the child guardian share: the search
// for the file to execute, the descriptor set-up of a freshly forked process, and the guardian's
// list of the children's process groups.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::platform {

// The files an exec with a search of PATH tries for exe, as execvp does: exe itself when it
// names a path, otherwise exe in each folder of PATH (an empty element is the working folder).
// Worked out before a fork: after it the child may not allocate.
std::vector<std::string> execCandidates(const std::string& exe);

// A descriptor numbered 3 or above with the same file, so that setting up 0, 1 and 2 cannot
// overwrite it (the program's own standard streams may have been closed). Async-signal-safe.
int aboveStdStreams(int fd);
// Closes every descriptor from 3 up but keep. Async-signal-safe.
void closeAllBut(int keep);

// Tells the guardian that the process group pgid is the program's (positive) or no longer is
// (negative). Does nothing when no guardian runs.
void tellGuardian(pid_t record);

}  // namespace tw::platform
