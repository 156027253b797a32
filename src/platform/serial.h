// What differs between systems once a serial port is open: its line settings (raw 8N1, no flow
// control, any of the monitor's speeds), taking it for this program alone where the system allows,
// raising DTR and RTS, and the sentence that tells the user why a port would not open. The port
// itself is opened elsewhere (Boost.Asio's serial_port); these take its native handle.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tw::platform {

// A native serial port handle as an integer: a file descriptor on Linux, a HANDLE on Windows.
using SerialHandle = std::intptr_t;

// Raw 8 data bits, no parity, 1 stop bit, no flow control, the given speed; exclusive where the
// system allows (TIOCEXCL on Linux; a Windows COM port is exclusive already); DTR and RTS
// asserted. A port without modem lines (a pseudo-terminal) is no error. An error names the
// speed when the port refused it.
Status configureSerial(SerialHandle handle, const std::string& port, unsigned baud);

// Gives up the exclusive use before the port is closed: a pseudo-terminal keeps it after its
// last close while its other side stays open. Failures are ignored.
void releaseSerial(SerialHandle handle);

// The one plain sentence for an open that failed with the system's error code systemCode
// (errno, or GetLastError on Windows): the port is absent, busy, or not ours to open (on Linux,
// with the dialout group to join), or else the system's own text.
std::string serialOpenFailure(const std::string& port, int systemCode,
                              const std::string& systemText);

// Whether an open that failed with systemCode failed because another program holds the port.
bool serialOpenInUse(int systemCode);

}  // namespace tw::platform
