#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace tw::platform {
namespace {

// The self-pipe: the handler writes one byte per signal, the signal thread reads the first.
// Signals are caught with a handler instead of being blocked and waited for, because threads
// started before installation (timers, the server's pool) would still take the default action.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  // The write end is non-blocking: once the pipe is full, further signals are simply absorbed.
  (void)!::write(stopPipe[1], &b, 1);
  errno = saved;
}

// Does nothing: its only job is that SIGPIPE no longer ends the process. A caught signal, unlike
// an ignored one, is reset to the default action by exec, so child programs are not affected.
extern "C" void onBrokenPipe(int) {}

// The stop signals: interrupt (Ctrl+C), terminate, hang-up (the terminal window was closed or
// the session ended) and quit (Ctrl+\). Each of them would otherwise end the program at once
// and leave its CLI children running in their own process groups.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void catchSignal(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  for (int stop : kStopSignals) sigaddset(&sa.sa_mask, stop);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void ignoreBrokenPipe() { catchSignal(SIGPIPE, onBrokenPipe); }

void installStopSignals() {
  if (stopPipe[0] >= 0) return;
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  ::fcntl(stopPipe[1], F_SETFL, ::fcntl(stopPipe[1], F_GETFL) | O_NONBLOCK);
  for (int sig : kStopSignals) catchSignal(sig, onStopSignal);
}

void waitStopSignal() {
  if (stopPipe[0] < 0) {
    // Without the pipe no signal can be delivered here; the default actions still stop us.
    for (;;) ::pause();
  }
  for (;;) {
    // Waiting in poll rather than in read: ThreadSanitizer runs a handler that interrupts poll at
    // once but defers one that interrupts read until read returns, which here would be never.
    pollfd pfd{stopPipe[0], POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) continue;
    char b;
    ssize_t n = ::read(stopPipe[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      for (;;) ::pause();
    }
  }
}

}  // namespace tw::platform
