#include "support/sim_board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

namespace twtest {

bool simBoardBuilt() {
#ifdef TW_SIM_UNO
  return true;
#else
  return false;
#endif
}

std::string realCliPath() {
#ifdef TW_REAL_CLI
  return TW_REAL_CLI;
#else
  throw std::runtime_error("this build has no stand-in Arduino CLI (no AVR packages)");
#endif
}

AppProcess startOnRealCli(const std::filesystem::path& data, const std::vector<std::string>& boards,
                          const std::filesystem::path& buildDir, AppProcess::Env env) {
  namespace fs = std::filesystem;
  fs::create_directories(data / "bin");
  fs::copy_file(realCliPath(), data / "bin" / "arduino-cli", fs::copy_options::overwrite_existing);
  fs::permissions(data / "bin" / "arduino-cli", fs::perms(0755));
  std::string list;
  // The ports are joined by single spaces: "/dev/pts/3" and "/dev/pts/4" give "/dev/pts/3
  // /dev/pts/4".
  for (const auto& b : boards) list += (list.empty() ? "" : " ") + b;
  env["REAL_CLI_BOARDS"] = list;
  env["REAL_CLI_BUILD_DIR"] = buildDir.string();
  env["TARNWICK_IDE_DIR"] = "none";
  return AppProcess::tarnwick(data.string(), env);
}

SimBoard::SimBoard(const Options& options) {
#ifndef TW_SIM_UNO
  (void)options;
  throw std::runtime_error("this build has no simulated board (no AVR packages)");
#else
  std::vector<std::string> args{TW_SIM_UNO};
  if (options.ignoreReset) args.push_back("--no-reset");
  if (!options.hex.empty()) args.insert(args.end(), {"--hex", options.hex});
  // These pointers lead into the strings of args, so args must not change from here until the
  // exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close on exec, but the copy dup2 makes as descriptor 1 does not, so the child keeps
  // only its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    // A test that dies must not leave its boards running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[0], argv.data());
    // Reached only when the exec fails; _exit skips the exit handlers and stream buffers copied
    // from the test process.
    _exit(127);
  }
  ::close(out[1]);
  // The first line is the port's name, printed once the port exists.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file here means the child's end closed before a whole line came, so waiting longer is
    // pointless.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) {
    // The destructor does not run for a constructor that throws, so the child is ended and reaped
    // here.
    stop(std::chrono::seconds(1));
    throw std::runtime_error("the simulated board did not start");
  }
  port_ = line.substr(0, line.find('\n'));
#endif
}

SimBoard::~SimBoard() {
  if (pid_ > 0) stop();
}

std::optional<int> SimBoard::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  std::optional<int> status;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // After SIGKILL the blocking wait reaps the child, and status stays empty.
    if (r < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Makes a later stop or the destructor do nothing, as the system may give the old pid to another
  // process.
  pid_ = -1;
  return status;
}

std::string readPortUntil(const std::string& port, const std::string& text,
                          std::chrono::milliseconds limit) {
  int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  termios tio;
  // Raw mode hands bytes over as they arrive, without waiting for a line end, echoing or
  // translating them.
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  // The search covers everything read so far, so a text split over two reads is still found.
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace twtest
