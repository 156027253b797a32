// The parts of the serial layer that are the same on every system.
#include "platform/serial.h"

namespace tw::platform {

std::string computerTerminalRefusal(std::string_view port) {
  return std::string(port) + " is a terminal of this computer, not a board's serial port.";
}

}  // namespace tw::platform
