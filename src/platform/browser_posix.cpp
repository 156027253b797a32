#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.h"
#include "platform/forked_child.h"

extern char** environ;

namespace tw::platform {
namespace {

// The helper's side of the fork. Async-signal-safe only; never returns.
[[noreturn]] void execHelper(const std::vector<std::string>& candidates, char* const* argv,
                             pid_t parent) {
  // The helper's output would mix into our console, so all three streams go to the null device.
  int nul = ::open("/dev/null", O_RDWR);
  if (nul < 0) ::_exit(127);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(nul, fd) < 0) ::_exit(127);
  // No descriptor of ours (listener, connections, pipes) reaches the helper, whatever its flags.
  (void)::close_range(3, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)::sigaction(sig, &dfl, nullptr);
  // A process group of its own: Ctrl+C in our console must not close a browser the helper ran.
  (void)::setpgid(0, 0);
  // The helper dies with the program, as the CLI does; the browser it starts is its own child
  // and lives on. The signal comes when this thread ends, and the thread waits for the helper.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const auto& file : candidates) ::execve(file.c_str(), argv, environ);
  ::_exit(127);
}

}  // namespace

bool openBrowser(const std::string& url) {
  const std::string helper = "xdg-open";
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = ended->get_future();
  try {
    // Started and reaped on one thread of its own, so that no zombie is left and the parent-death
    // signal, tied to the thread that forked, comes only with the program's end.
    std::thread([helper, url, candidates = execCandidates(helper), ended] {
      std::string name = helper, arg = url;
      char* argv[] = {name.data(), arg.data(), nullptr};
      const pid_t parent = ::getpid();
      sigset_t all, old;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &old);
      const pid_t pid = ::fork();
      if (pid == 0) execHelper(candidates, argv, parent);
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (pid < 0) return ended->set_value(false);
      int status = 0;
      pid_t got;
      while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      // A helper that could not be run exits with 127, as a shell says of a missing command.
      ended->set_value(got != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }).detach();
  } catch (const std::exception&) {
    // No thread to spare: the page is not opened, as with a helper that fails to start.
    return false;
  }
  // xdg-open ends soon with its answer where it hands the address to a running desktop, and at
  // once with a failure where there is no display or no browser. One still running then (a
  // browser it started in the foreground) counts as opened.
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return true;
  return answer.get();
}

}  // namespace tw::platform
