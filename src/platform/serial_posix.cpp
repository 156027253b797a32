#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/posix_error.h"
#include "platform/serial.h"

namespace tw::platform {
namespace {

// The names under /dev that stand for this computer's own terminals, whatever they point to.
bool isTerminalName(std::string_view path) {
  if (!path.starts_with("/dev/")) return false;
  std::string_view name = path.substr(5);
  for (std::string_view own : {"tty", "stdin", "stdout", "stderr", "console", "ptmx"})
    if (name == own) return true;
  if (name.starts_with("fd/")) return true;
  // The virtual consoles: "tty" and digits only (ttyS0 and ttyUSB0 are serial ports).
  if (name.size() > 3 && name.starts_with("tty") &&
      name.find_first_not_of("0123456789", 3) == std::string_view::npos)
    return true;
  return false;
}

// Whether the terminal device dev is the controlling terminal of any process the system shows
// (field 7 of /proc/PID/stat, tty_nr, is that device's number).
bool someSessionControls(dev_t dev) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name in parentheses may hold spaces and parentheses: fields follow the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> ttyNr)) continue;
    // The kernel's 32-bit encoding of the device number, which a dev_t shares below 2^32.
    if (ttyNr != 0 && static_cast<dev_t>(static_cast<unsigned long long>(ttyNr)) == dev)
      return true;
  }
  return false;
}

}  // namespace

bool isComputerTerminal(const std::string& port) {
  if (isTerminalName(port)) return true;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(port, ec);
  if (!ec && isTerminalName(real.string())) return true;
  // O_NOCTTY: asking must not make the terminal ours; O_NONBLOCK: a serial port does not wait
  // for its carrier. A port that will not open is left to the open that follows to explain.
  const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The system answers TIOCGSID on a terminal's own side only to its session; every other
  // session's terminal is found by its device among the processes' controlling terminals.
  pid_t sid = 0;
  const bool ours = ioctl(fd, TIOCGSID, &sid) == 0;
  struct stat st {};
  const bool isDevice = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  ::close(fd);
  return ours || (isDevice && someSessionControls(st.st_rdev));
}

std::optional<SerialSettings> settingsBeforeOpen(const std::string& port) {
  const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct termios2 tio {};
  const bool read = ioctl(fd, TCGETS2, &tio) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  SerialSettings saved;
  saved.bytes.assign(reinterpret_cast<const char*>(&tio), sizeof tio);
  return saved;
}

void restoreSerial(SerialHandle handle, const SerialSettings& saved) {
  struct termios2 tio {};
  if (saved.bytes.size() != sizeof tio) return;
  std::memcpy(&tio, saved.bytes.data(), sizeof tio);
  (void)ioctl(static_cast<int>(handle), TCSETS2, &tio);
}

Result<SerialHandle, SerialOpenError> openSerial(const std::string& port) {
  int fd;
  do {
    fd = ::open(port.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  auto failed = [](int code) {
    return SerialOpenError{code, std::system_category().message(code)};
  };
  if (fd < 0) return failed(errno);
  // Raw mode until configureSerial sets the line (cfmakeraw's flags, for termios2).
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  tio.c_iflag |= IGNPAR;
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) != 0) {
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  return static_cast<SerialHandle>(fd);
}

void closeSerial(SerialHandle handle) { ::close(static_cast<int>(handle)); }

Status configureSerial(SerialHandle handle, const std::string& port, unsigned baud) {
  const int fd = static_cast<int>(handle);
  // termios2 with BOTHER takes any speed as a number, so 74880 and 250000 need no table.
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return posixError("Could not set up " + port, errno);
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~(CBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CS8 | CREAD | CLOCAL;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) != 0)
    return posixError("Could not set " + port + " to " + std::to_string(baud) + " baud", errno);
  // No other program may open the port behind the monitor's back (root is not kept out).
  if (ioctl(fd, TIOCEXCL) != 0) return posixError("Could not take " + port, errno);
  // Raising DTR resets an Uno, as users expect of a monitor. A pseudo-terminal has no modem
  // lines: ENOTTY (or EINVAL) there is no error.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
    return posixError("Could not raise DTR on " + port, errno);
  return okStatus();
}

void releaseSerial(SerialHandle handle) { (void)ioctl(static_cast<int>(handle), TIOCNXCL); }

std::string serialOpenFailure(const std::string& port, int systemCode,
                              const std::string& systemText) {
  switch (systemCode) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "The port " + port + " was not found; check that the board is plugged in.";
    case EBUSY:
      return "The port " + port + " is in use by another program; close it there first.";
    case EACCES:
    case EPERM:
      return "No permission to open " + port +
             "; the user must be in the dialout group (sudo usermod -aG dialout $USER, then log "
             "in again).";
    default:
      return "Could not open " + port + ": " + systemText + ".";
  }
}

bool serialOpenInUse(int systemCode) { return systemCode == EBUSY; }

}  // namespace tw::platform
