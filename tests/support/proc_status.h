// What /proc tells about a process the tests started: its memory figures and its children.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace twtest {

// Under AddressSanitizer or ThreadSanitizer a program's memory figures say nothing about the
// program (shadow memory, quarantined frees), so bounds on them are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

// A "Vm..." field of /proc/<pid>/status such as "VmRSS" or "VmHWM", in KiB; -1 when unreadable.
long procStatusKiB(pid_t pid, const std::string& field);

// CPU seconds (user + system, all threads, children not counted) a running process has used.
double procCPUSeconds(pid_t pid);

// Everything in a /proc file such as "/proc/<pid>/stat"; empty when it cannot be read. A process
// that ends while its file is read makes the read fail (ESRCH), which a stream turns into an
// exception: here it reads as a process that is gone.
std::string readProcFile(const std::string& path);

// The children of pid as /proc shows them, each with its state letter ('Z' for a zombie).
std::vector<std::pair<pid_t, char>> childrenOf(pid_t pid);

}  // namespace twtest
