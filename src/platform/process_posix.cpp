// POSIX child processes: fork and exec with a process group of its own, every descriptor above 2
// closed in the child, on Linux a parent-death signal so that the child dies with the program
// however the program ends, output through pipes, and a pidfd so that a reader notices the
// child's exit without being told. posix_spawn cannot set a parent-death signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/forked_child.h"
#include "platform/posix_error.h"
#include "platform/process.h"

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "close_range (glibc 2.34 or later) is needed"
#endif

extern char** environ;

namespace tw::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) a reader looks for the child's exit this often.
constexpr std::chrono::milliseconds kExitCheckInterval{100};

// A start that failed with err: the system's shortage in plain words, which the user can act
// on, or else the system's own text.
Error startError(const std::string& what, int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
      return Error(ErrorKind::noResources, "too many open files");
    case EAGAIN:
      return Error(ErrorKind::noResources, "too many processes");
    case ENOMEM:
      return Error(ErrorKind::noResources, "out of memory");
    default:
      return posixError(what, err);
  }
}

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

// What the child does between fork and exec, all of it prepared by the parent: the child of a
// process with other threads may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  std::vector<std::string> candidates;  // the files to try to execute, in order
  std::vector<char*> argv;
  char** envp = nullptr;
  int outWrite = -1;  // becomes standard output
  int errWrite = -1;  // becomes standard error (outWrite again when merged)
  int report = -1;    // close-on-exec; a failure's errno is written here
  pid_t parent = -1;
};

// Tells start() why the child could not run, and ends the child.
[[noreturn]] void failChild(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child's side of start(): standard streams, signals, a process group of its own, death
// with the program, then the exec. Never returns; a failure reports its errno and exits 127.
[[noreturn]] void execChild(const ChildPlan& plan) noexcept {
  int report = aboveStdStreams(plan.report);
  auto fail = [report](int err) { failChild(report, err); };
  // Every disposition at its default: the program ignores SIGPIPE and catches its stop signals,
  // and an ignored signal would stay ignored across the exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);

  // A group of its own keeps a console Ctrl+C away from the child and lets kill() reach its
  // whole tree.
  if (::setpgid(0, 0) != 0) fail(errno);
  // The child dies with the program, even when the program is killed and cannot kill it. The
  // kernel sends this signal when the thread that forked ends, not only the process: every
  // ChildProcess is reaped on the thread that started it, so that comes only with the process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The program may have died before the line above: then nothing would ever kill the child.
  if (::getppid() != plan.parent) ::_exit(127);

  int outWrite = aboveStdStreams(plan.outWrite);
  int errWrite = plan.errWrite == plan.outWrite ? outWrite : aboveStdStreams(plan.errWrite);
  if (report < 0 || outWrite < 0 || errWrite < 0) fail(errno);
  int nul = ::open("/dev/null", O_RDONLY);
  if (nul < 0) fail(errno);
  if (nul != 0) {
    if (::dup2(nul, 0) < 0) fail(errno);
    ::close(nul);
  }
  if (::dup2(outWrite, 1) < 0 || ::dup2(errWrite, 2) < 0) fail(errno);
  // Nothing but the three standard streams reaches the program: not the listening socket, not
  // another child's pipe, whatever flags they were opened with. The report pipe closes at exec.
  closeAllBut(report);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The search of execvp: a file that is missing or may not be run sends it on to the next one;
  // when none runs, "permission denied" wins over the last error.
  bool denied = false;
  int last = ENOENT;
  for (const auto& file : plan.candidates) {
    ::execve(file.c_str(), plan.argv.data(), plan.envp);
    last = errno;
    if (last == EACCES)
      denied = true;
    else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
             last != ETIMEDOUT)
      fail(last);
  }
  failChild(report, denied ? EACCES : last);
}

}  // namespace

int aboveStdStreams(int fd) { return fd >= 3 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

void closeAllBut(int keep) {
  bool done = (keep <= 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
              ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
  if (done) return;
  rlimit lim{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (top == RLIM_INFINITY || top > (1u << 20)) top = 1u << 20;
  for (int fd = 3; fd < static_cast<int>(top); ++fd)
    if (fd != keep) ::close(fd);
}

std::vector<std::string> execCandidates(const std::string& exe) {
  if (exe.find('/') != std::string::npos) return {exe};
  std::string path;
  if (const char* p = ::getenv("PATH")) {
    path = p;
  } else {
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      ::confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? colon : colon - from);
    out.push_back(dir.empty() ? exe : dir + "/" + exe);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return out;
}

struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;         // readable once the child has exited; -1 when the kernel has none
  int fds[2] = {-1, -1};  // read ends: standard output (or both merged), standard error
  int nextFd = 0;         // which pipe read() looks at first, so that neither starves

  std::mutex mu;                          // guards the fields below and every signal sent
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

  // Reader-only: looks for the exit where no pidfd tells of it, and once the exit grace is over
  // with nothing owed, stops reading: only a process outside the child's group can still hold a
  // pipe, and whatever it writes is no output of the command, however much still arrives.
  bool readingOver(Clock::time_point now) {
    if (!exitSeen && pidfd < 0 && now >= nextExitCheck) {
      // Without a pidfd the exit is looked for now and then, whether output flows or not.
      noteExit();
      nextExitCheck = now + kExitCheckInterval;
    }
    if (!exitSeen && leaderExited) beginExitGrace(now);
    if (!(exitSeen && now >= readUntil && owed[0] == 0 && owed[1] == 0)) return false;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return true;
  }

  // What read() polls: the open pipes, the one after the last read first, and the pidfd until
  // the exit has been seen.
  struct PollSet {
    pollfd p[3];
    int slot[3];  // index into fds, or -1 for the pidfd
    int n = 0;
  };
  PollSet pollSet() const {
    PollSet set;
    for (int k = 0; k < 2; ++k) {
      int i = (nextFd + k) % 2;
      if (fds[i] >= 0) {
        set.p[set.n] = {fds[i], POLLIN, 0};
        set.slot[set.n++] = i;
      }
    }
    if (!exitSeen && pidfd >= 0) {
      set.p[set.n] = {pidfd, POLLIN, 0};
      set.slot[set.n++] = -1;
    }
    return set;
  }

  // No limit while the pidfd watches for the exit; otherwise the next look for the exit, or the
  // end of the exit grace.
  std::optional<Clock::time_point> pollUntil() const {
    if (exitSeen) return readUntil;
    if (pidfd < 0) return nextExitCheck;
    return std::nullopt;
  }

  // Reads from the first pipe the poll found ready; a pipe at its end closes and the next is
  // tried. Nothing when no pipe gave data.
  std::optional<Result<ReadResult>> readReady(const PollSet& set, char* buf, std::size_t size) {
    for (int k = 0; k < set.n; ++k) {
      if (set.p[k].revents == 0 || set.slot[k] < 0) continue;
      int i = set.slot[k];
      ssize_t got;
      do {
        got = ::read(fds[i], buf, size);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return posixError("could not read the output of a child process", errno);
      if (got == 0) {
        closeFd(fds[i]);
        owed[i] = 0;
        continue;  // the other pipe may still have data
      }
      nextFd = (i + 1) % 2;
      owed[i] -= std::min(owed[i], static_cast<std::size_t>(got));
      return ReadResult{ReadResult::Kind::data, i == 0 ? Stream::out : Stream::err,
                        static_cast<std::size_t>(got)};
    }
    return std::nullopt;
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
                                         const std::vector<std::string>& args, Output output,
                                         Env& /*env: no helper threads here*/) {
  const std::string what = "could not start " + exe;
  if (exe.empty()) return posixError(what, ENOENT);
  PipePair out, err, report;
  if (::pipe2(out.fd, O_CLOEXEC) < 0) return startError(what, errno);
  if (output == Output::separate && ::pipe2(err.fd, O_CLOEXEC) < 0) return startError(what, errno);
  if (::pipe2(report.fd, O_CLOEXEC) < 0) return startError(what, errno);

  // Everything the child needs is made here: after the fork it may not allocate.
  ChildPlan plan;
  plan.candidates = execCandidates(exe);
  plan.argv.reserve(args.size() + 2);
  plan.argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.envp = environ;
  plan.outWrite = out.fd[1];
  plan.errWrite = output == Output::separate ? err.fd[1] : out.fd[1];
  plan.report = report.fd[1];
  plan.parent = ::getpid();

  // No handler of ours may run in the child before it has reset them all: blocked across the
  // fork here, unblocked by the child just before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return startError(what, forkErr);

  // The report pipe ends at the exec; before that, a failed set-up or exec writes its errno.
  closeFd(report.fd[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report.fd[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return startError(what, childErr);
  }

  // The child leads its own group, whose id is its pid.
  tellGuardian(pid);
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->fds[0] = out.release(0);
  if (output == Output::separate) state->fds[1] = err.release(0);
  // The write ends close here (PipePair), so the pipes end when the child's tree lets go of them.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return ChildProcess(std::move(state));
}

Result<ReadResult> ChildProcess::read(char* buf, std::size_t size) {
  State& s = *s_;
  for (;;) {
    if (s.fds[0] < 0 && s.fds[1] < 0) return ReadResult{};
    const Clock::time_point now = Clock::now();
    if (s.readingOver(now)) return ReadResult{};
    State::PollSet set = s.pollSet();
    int rc = ::poll(set.p, static_cast<nfds_t>(set.n), pollTimeoutMs(now, s.pollUntil()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return posixError("could not read the output of a child process", errno);
    }
    // The exit first, so that output that never stops cannot hide it.
    for (int k = 0; k < set.n; ++k)
      if (set.slot[k] < 0 && set.p[k].revents != 0) s.noteExit();
    if (!s.exitSeen && s.leaderExited) s.beginExitGrace(Clock::now());
    if (std::optional<Result<ReadResult>> got = s.readReady(set, buf, size)) return *got;
    if (s.fds[0] < 0 && s.fds[1] < 0) return ReadResult{};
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
  // The group was killed above and its id may now be given to another process.
  tellGuardian(-s.pid);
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
