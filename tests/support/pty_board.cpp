#include "support/pty_board.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace twtest {
namespace {

std::atomic<int> boards{0};

// Links that a test process killed before its boards went left behind: "ttyTW<pid>x<n>" whose
// process is gone.
void removeStaleLinks() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ttyTW", 0) != 0) continue;
    const std::size_t x = name.find('x', 5);
    if (x == std::string::npos || x == 5 || name.find_first_not_of("0123456789", 5) != x ||
        !entry.is_symlink(ec))
      continue;
    const std::string pid = name.substr(5, x - 5);
    if (!std::filesystem::exists("/proc/" + pid, ec)) ::unlink(entry.path().c_str());
  }
}

}  // namespace

PtyBoard::PtyBoard() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("no pseudo-terminal");
  // Writes never block: write() waits with a limit of its own.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  slave_ = ptsname(master_);
  // A slave that was never opened shows no hang-up; opened and closed once, it shows the
  // hang-up until the program opens it, so waitOpen can tell.
  int once = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (once >= 0) ::close(once);
  removeStaleLinks();
  port_ = "/dev/ttyTW" + std::to_string(getpid()) + "x" + std::to_string(++boards);
  ::unlink(port_.c_str());
  if (::symlink(slave_.c_str(), port_.c_str()) != 0)
    throw std::runtime_error("cannot make the link " + port_ + " (the tests run as root)");
}

PtyBoard::~PtyBoard() {
  unplug();
  ::unlink(port_.c_str());
}

bool PtyBoard::write(const std::string& bytes, std::chrono::milliseconds limit) {
  std::size_t done = 0;
  auto progressAt = std::chrono::steady_clock::now();
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    auto now = std::chrono::steady_clock::now();
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      progressAt = now;
      continue;
    }
    // Full (EAGAIN), or taking nothing while no one has the port open (0).
    if (now - progressAt >= limit) return false;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 10);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string PtyBoard::read(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (!(p.revents & POLLIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buf[4096];
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got <= 0) continue;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool PtyBoard::waitOpen(bool want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{master_, 0, 0};
    ::poll(&p, 1, 0);
    bool open = !(p.revents & POLLHUP);
    if (open == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PtyBoard::unplug() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

}  // namespace twtest
