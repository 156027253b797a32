#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include "platform/posix_error.h"
#include "platform/serial.h"

namespace tw::platform {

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
