#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/browser.h"

extern char** environ;

namespace tw::platform {

bool openBrowser(const std::string& url) {
  const char* helper = "xdg-open";
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return false;
  }
  // The helper's output would mix into our console, so all three streams go to the null device.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // No descriptor of ours (listener, connections, pipes) reaches the helper, whatever its flags.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own: Ctrl+C in our console must not close a browser the helper ran.
  posix_spawnattr_setpgroup(&attr, 0);

  std::string arg = url;
  char* argv[] = {const_cast<char*>(helper), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, helper, &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  // xdg-open ends soon with its answer where it hands the address to a running desktop, and
  // at once with a failure where there is no display or no browser.
  for (int i = 0; i < 100; ++i) {
    int status;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0 && errno != EINTR) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still running (a browser it started in the foreground): reaped in the background, so that
  // no zombie is left.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tw::platform
