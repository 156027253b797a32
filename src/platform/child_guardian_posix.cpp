// The child guardian: a process outside the program that kills the process groups of the
// program's children once the program has died, however it died.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/forked_child.h"
#include "platform/process.h"

namespace tw::platform {
namespace {

// The write end of the pipe to the child guardian, or -1 when there is none. Set once in main
// before any thread starts, read-only afterwards.
int guardianPipe = -1;

// The guardian's whole life: the groups it was told of, until the pipe ends because the
// program has died (or closed it), then a SIGKILL to each group still listed.
[[noreturn]] void runGuardian(int in) {
  std::vector<pid_t> groups;
  pid_t record;
  for (;;) {
    ssize_t n = ::read(in, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record > 0) {
      groups.push_back(record);
    } else {
      auto it = std::find(groups.begin(), groups.end(), -record);
      if (it != groups.end()) groups.erase(it);
    }
  }
  for (pid_t group : groups) (void)::kill(-group, SIGKILL);
  ::_exit(0);
}

}  // namespace

// Tells the guardian that the process group pgid is the program's (positive) or no longer is
// (negative): one record of a fixed size, which a pipe writes whole. A guardian that has gone
// (EPIPE) is no error; the group's own death signal still ends the child.
void tellGuardian(pid_t record) {
  if (guardianPipe < 0) return;
  ssize_t n;
  do {
    n = ::write(guardianPipe, &record, sizeof record);
  } while (n < 0 && errno == EINTR);
}

void startChildGuardian() {
  if (guardianPipe >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // Forked once more, and the middle process ends at once: the guardian is no child of the
    // program, which so has no process of its own to reap and none that looks like its work.
    if (::fork() != 0) ::_exit(0);
    // The guardian holds nothing of the program but the pipe's read end: no standard stream (a
    // reader of the program's output sees its end when the program ends), no socket. The stop
    // signals a terminal sends to the whole foreground group leave it be: it ends when the
    // program has gone.
    int in = aboveStdStreams(fds[0]);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      for (int fd = 0; fd <= 2; ++fd) (void)::dup2(nul, fd);
      if (nul > 2) ::close(nul);
    }
    closeAllBut(in);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
      (void)::sigaction(sig, &ign, nullptr);
    runGuardian(in);
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  guardianPipe = fds[1];
}

}  // namespace tw::platform
