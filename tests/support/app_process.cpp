#include "support/app_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/service.h"

extern char** environ;

namespace twtest {

AppProcess::AppProcess(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                       Output output)
    : shared_(std::make_unique<Shared>()) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (output == Output::unread && ::fcntl(out[0], F_SETPIPE_SZ, 4096) < 0)
    throw std::runtime_error("F_SETPIPE_SZ");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setpgid(0, 0);
    // A test that dies (a crash, a ctest timeout) must not leave the program holding port 47210
    // for every later test, nor hand it the test's own descriptors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) _exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (output == Output::unread) return;
  reader_ = std::thread([this, s = shared_.get(), fd = stdoutFd_] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(s->mu);
      s->out.append(buf, static_cast<std::size_t>(n));
      s->cv.notify_all();
    }
    std::lock_guard lock(s->mu);
    s->eof = true;
    s->cv.notify_all();
  });
}

AppProcess::AppProcess(AppProcess&& o) noexcept
    : pid_(o.pid_),
      stdinFd_(o.stdinFd_),
      stdoutFd_(o.stdoutFd_),
      exit_(o.exit_),
      shared_(std::move(o.shared_)),
      reader_(std::move(o.reader_)) {
  o.pid_ = -1;
  o.stdinFd_ = -1;
  o.stdoutFd_ = -1;
}

AppProcess::~AppProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

namespace {

// The copies of the program this test process has started.
std::mutex startedMu;
std::vector<pid_t> started;

bool running(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void noteStarted(pid_t pid) {
  std::lock_guard lock(startedMu);
  started.push_back(pid);
}

// Set once enterOwnLoopback has moved the process into a network namespace of its own.
bool ownLoopback = false;

}  // namespace

bool enterOwnLoopback() {
  if (ownLoopback) return true;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // A new namespace has a loopback interface that is down; up, it answers on 127.0.0.1 and ::1.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  // The old namespace is gone for this thread, so a loopback that stays down is an error, not
  // a reason to fall back to the lock.
  if (!up)
    throw std::runtime_error(std::string("bringing up the loopback: ") + std::strerror(errno));
  ownLoopback = true;
  return true;
}

// The program always listens on port 47210, so a test process that starts it first, in the
// machine's shared network namespace, takes one machine-wide lock, held until the process ends:
// ctest's RESOURCE_LOCK orders the tests of one ctest run only, not runs from several build
// trees on the same machine. Before each start while no copy of its own runs, it also waits a
// while for the port to be free of anything that does not take the lock (a copy started by hand).
void holdServicePort() {
  static const bool held = [] {
    if (ownLoopback) return true;
    int fd = ::open("/tmp/tarnwick-port-47210.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return true;
  }();
  (void)held;
  std::lock_guard lock(startedMu);
  std::erase_if(started, [](pid_t pid) { return !running(pid); });
  if (!started.empty()) return;  // a second copy on purpose
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (portOpen(kServicePort) && std::chrono::steady_clock::now() < deadline) ::usleep(100000);
}

AppProcess AppProcess::tarnwick(const std::string& dataDir, Env env, Output output) {
  return tarnwickUnder({}, dataDir, std::move(env), output);
}

AppProcess AppProcess::tarnwickUnder(const std::vector<std::string>& wrapper,
                                     const std::string& dataDir, Env env, Output output) {
  holdServicePort();
  env.emplace("TARNWICK_DIR", dataDir);
  env.emplace("TARNWICK_NO_BROWSER", "1");
  std::vector<std::string> args;
  if (!wrapper.empty()) {
    args.assign(wrapper.begin() + 1, wrapper.end());
    args.push_back(TW_BINARY);
  }
  AppProcess app(wrapper.empty() ? TW_BINARY : wrapper.front(), args, env, output);
  noteStarted(app.pid());
  return app;
}

std::string AppProcess::output() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out;
}

bool AppProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] {
    return shared_->out.find(text) != std::string::npos || shared_->eof;
  }) && shared_->out.find(text) != std::string::npos;
}

void AppProcess::writeStdin(const std::string& bytes) {
  if (stdinFd_ >= 0) (void)!::write(stdinFd_, bytes.data(), bytes.size());
}

void AppProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

void AppProcess::signal(int sig) {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> AppProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

bool portOpen(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portOpen(port)) return true;
    ::usleep(20000);
  }
  return false;
}

}  // namespace twtest
