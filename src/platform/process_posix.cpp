// POSIX child processes: posix_spawn with a process group of its own, every descriptor above 2
// closed in the child, output through pipes, and a pidfd so that a reader notices the child's
// exit without being told.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/posix_error.h"
#include "platform/process.h"

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "posix_spawn_file_actions_addclosefrom_np (glibc 2.34 or later) is needed"
#endif

extern char** environ;

namespace tw::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) a reader looks for the child's exit this often.
constexpr std::chrono::milliseconds kExitCheckInterval{100};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes both ends of a pipe pair on every way out of start().
struct PipePair {
  int fd[2] = {-1, -1};
  ~PipePair() {
    closeFd(fd[0]);
    closeFd(fd[1]);
  }
  int release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

int pollTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;          // readable once the child has exited; -1 when the kernel has none
  int fds[2] = {-1, -1};   // read ends: standard output (or both merged), standard error
  int nextFd = 0;          // which pipe read() looks at first, so that neither starves

  std::mutex mu;                       // guards the fields below and every signal sent
  std::atomic<bool> leaderExited{false};  // the child has exited (maybe not yet reaped)
  bool reaped = false;
  bool killRequested = false;
  int code = 0;

  // Reader-only. Once the reader has noticed the exit (exitSeen): when reading ends, and how
  // many bytes each pipe held at that moment, which are read whatever the time.
  bool exitSeen = false;
  Clock::time_point readUntil{};
  std::size_t owed[2] = {0, 0};
  // Without a pidfd: when the reader next looks for the exit.
  Clock::time_point nextExitCheck{};

  ~State() {
    closeFd(fds[0]);
    closeFd(fds[1]);
    closeFd(pidfd);
  }

  // Called with mu held. Kills the process group. The child is never reaped before leaderExited
  // is set under mu, so while this runs its pid, which is also the group's id, cannot have been
  // given to another process.
  void killGroupLocked() const { ::kill(-pid, SIGKILL); }

  // Notices a finished child without reaping it, and kills whatever of its group still runs.
  bool noteExit() {
    std::lock_guard lock(mu);
    if (leaderExited) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid != pid) return false;
    killGroupLocked();
    leaderExited = true;
    return true;
  }

  // Reader-only: the exit has been noticed (and the group killed). From now on reading ends
  // kExitGrace later, or once the bytes already in the pipes are read, whichever comes last.
  void beginExitGrace(Clock::time_point now) {
    exitSeen = true;
    readUntil = now + ChildProcess::kExitGrace;
    for (int i = 0; i < 2; ++i) {
      int pending = 0;
      owed[i] = fds[i] >= 0 && ::ioctl(fds[i], FIONREAD, &pending) == 0 && pending > 0
                    ? static_cast<std::size_t>(pending)
                    : 0;
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));  // ends the child this object held, if any
    s_ = std::move(other.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!s_) return;
  bool reaped;
  {
    std::lock_guard lock(s_->mu);
    reaped = s_->reaped;
  }
  if (!reaped) {
    kill();
    (void)wait();
  }
}

long ChildProcess::pid() const { return s_ ? s_->pid : -1; }

Result<ChildProcess> ChildProcess::start(const std::string& exe,
                                         const std::vector<std::string>& args, Output output) {
  const std::string what = "could not start " + exe;
  PipePair out, err;
  if (::pipe2(out.fd, O_CLOEXEC) < 0) return posixError(what, errno);
  if (output == Output::separate && ::pipe2(err.fd, O_CLOEXEC) < 0) return posixError(what, errno);
  const int errWrite = output == Output::separate ? err.fd[1] : out.fd[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return posixError(what, rc);
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return posixError(what, rc);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, errWrite, 2);
  // Nothing but the three standard streams reaches the child: not the listening socket, not
  // another child's pipe, whatever flags they were opened with.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return posixError(what, rc);

  // A group of its own keeps a console Ctrl+C away from the child and lets kill() reach its
  // whole tree. The program blocks or ignores some signals for itself (SIGPIPE, the stop
  // signals); the child starts with none blocked and every disposition at its default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc != 0) return posixError(what, rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  if (rc != 0) return posixError(what, rc);

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->fds[0] = out.release(0);
  if (output == Output::separate) state->fds[1] = err.release(0);
  // The write ends close here (PipePair), so the pipes end when the child's tree lets go of them.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return ChildProcess(std::move(state));
}

Result<ReadResult> ChildProcess::read(char* buf, std::size_t size,
                                      std::optional<std::chrono::milliseconds> timeout) {
  State& s = *s_;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  for (;;) {
    if (s.fds[0] < 0 && s.fds[1] < 0) return ReadResult{};
    const Clock::time_point now = Clock::now();
    if (!s.exitSeen && s.pidfd < 0 && now >= s.nextExitCheck) {
      // Without a pidfd the exit is looked for now and then, whether output flows or not.
      s.noteExit();
      s.nextExitCheck = now + kExitCheckInterval;
    }
    if (!s.exitSeen && s.leaderExited) s.beginExitGrace(now);
    if (s.exitSeen && now >= s.readUntil && s.owed[0] == 0 && s.owed[1] == 0) {
      // Only a process outside the child's group can still hold a pipe, and whatever it writes
      // is no output of the command: stop reading, however much still arrives.
      closeFd(s.fds[0]);
      closeFd(s.fds[1]);
      return ReadResult{};
    }

    pollfd p[3];
    int slot[3];  // index into fds, or -1 for the pidfd
    int n = 0;
    for (int k = 0; k < 2; ++k) {
      int i = (s.nextFd + k) % 2;
      if (s.fds[i] >= 0) {
        p[n] = {s.fds[i], POLLIN, 0};
        slot[n++] = i;
      }
    }
    if (!s.exitSeen && s.pidfd >= 0) {
      p[n] = {s.pidfd, POLLIN, 0};
      slot[n++] = -1;
    }

    std::optional<Clock::time_point> until = deadline;
    if (s.exitSeen) {
      until = earlier(until, s.readUntil);
    } else if (s.pidfd < 0) {
      until = earlier(until, s.nextExitCheck);
    }

    int rc = ::poll(p, static_cast<nfds_t>(n), pollTimeoutMs(now, until));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return posixError("could not read the output of a child process", errno);
    }

    // The exit first, so that output that never stops cannot hide it.
    for (int k = 0; k < n; ++k)
      if (slot[k] < 0 && p[k].revents != 0) s.noteExit();
    if (!s.exitSeen && s.leaderExited) s.beginExitGrace(Clock::now());

    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0 || slot[k] < 0) continue;
      int i = slot[k];
      ssize_t got;
      do {
        got = ::read(s.fds[i], buf, size);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return posixError("could not read the output of a child process", errno);
      if (got == 0) {
        closeFd(s.fds[i]);
        s.owed[i] = 0;
        continue;  // the other pipe may still have data
      }
      s.nextFd = (i + 1) % 2;
      s.owed[i] -= std::min(s.owed[i], static_cast<std::size_t>(got));
      return ReadResult{ReadResult::Kind::data, i == 0 ? Stream::out : Stream::err,
                        static_cast<std::size_t>(got)};
    }

    if (s.fds[0] < 0 && s.fds[1] < 0) return ReadResult{};
    if (deadline && Clock::now() >= *deadline) return ReadResult{ReadResult::Kind::timeout};
  }
}

Result<int> ChildProcess::wait() {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return s.code;
  }
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
    if (rc == 0) break;
    if (errno != EINTR) return posixError("could not wait for a child process", errno);
  }
  std::lock_guard lock(s.mu);
  // Whatever the child left running in its group goes with it.
  s.killGroupLocked();
  s.leaderExited = true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(s.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return posixError("could not wait for a child process", errno);
  s.reaped = true;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended on purpose reports 1, as a forced termination does on Windows.
    s.code = s.killRequested ? 1 : 128 + WTERMSIG(status);
  } else {
    s.code = 1;
  }
  return s.code;
}

void ChildProcess::kill() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return;
  s_->killRequested = true;
  s_->killGroupLocked();
}

}  // namespace tw::platform
