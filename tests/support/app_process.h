// Runs the real tarnwick binary (or another program) for end-to-end tests: a fresh environment
// on top of the test's own, standard input as a pipe the test controls, standard output (with
// standard error) collected in the background, or left in a small pipe that nobody reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

class AppProcess {
 public:
  // env entries override the inherited environment; an empty value is set as empty; a value
  // of std::nullopt removes the variable.
  using Env = std::map<std::string, std::optional<std::string>>;
  // unread: standard output is a pipe with a one-page buffer that is never read, as a console
  // that takes nothing; output() then stays empty.
  enum class Output { collected, unread };
  AppProcess(const std::string& exe, const std::vector<std::string>& args, const Env& env,
             Output output = Output::collected);
  // Kills the process (SIGKILL) if it still runs and reaps it.
  ~AppProcess();

  // Starts tarnwick with TARNWICK_DIR=dataDir and TARNWICK_NO_BROWSER=1, plus env.
  static AppProcess tarnwick(const std::string& dataDir, Env env = {},
                             Output output = Output::collected);
  // The same, started through wrapper (a program and its arguments, the binary's path last),
  // such as setpriv with another user or fewer capabilities; empty is tarnwick itself.
  static AppProcess tarnwickUnder(const std::vector<std::string>& wrapper,
                                  const std::string& dataDir, Env env = {},
                                  Output output = Output::collected);

  pid_t pid() const { return pid_; }
  // Everything printed so far.
  std::string output() const;
  // Waits until the output contains text; true when it does.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  void writeStdin(const std::string& bytes);
  void closeStdin();
  void signal(int sig);
  // The exit status once it has exited (128 + signal number when killed by a signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  AppProcess(AppProcess&& other) noexcept;
  AppProcess& operator=(AppProcess&&) = delete;

 private:
  void readLoop();
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::optional<int> exit_;
  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string out;
    bool eof = false;
  };
  std::unique_ptr<Shared> shared_;
  std::thread reader_;
};

// Gives this process a network namespace of its own with its loopback up, so that the copies of
// the program it starts have port 47210 to themselves and test processes need not take turns.
// Call it first thing in main, while the process has one thread: the namespace is the calling
// thread's, and the threads and children it starts later inherit it. Needs root (CAP_SYS_ADMIN);
// false when it cannot be done, and then holdServicePort takes the machine-wide lock.
bool enterOwnLoopback();

// Unless the process has its own loopback (enterOwnLoopback), takes the machine-wide lock on
// port 47210 for the rest of this test process; then, unless a copy that AppProcess::tarnwick
// started still runs, waits a while for the port to be free. AppProcess::tarnwick does it; a
// test that starts the program some other way (through a shell) calls it first.
void holdServicePort();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// True while something accepts connections on 127.0.0.1:port.
bool portOpen(int port);

}  // namespace twtest
