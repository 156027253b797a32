// What differs between systems once a serial port is open: its line settings (raw 8N1, no flow
// control, any of the monitor's speeds), taking it for this program alone where the system allows,
// raising DTR and RTS, and the sentence that tells the user why a port would not open. openSerial
// opens the port as Boost.Asio's serial_port would, so that its handle can be assigned to one;
// the others take that native handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::platform {

// A native serial port handle as an integer: a file descriptor on Linux, a HANDLE on Windows.
using SerialHandle = std::intptr_t;

// Whether port is one of this computer's own terminals rather than a board's serial port: on
// Linux a terminal that is some session's controlling terminal, the names tty, stdin, stdout,
// stderr, console, ptmx and fd/... under /dev, and the virtual consoles /dev/ttyN (also when port
// is a link to one of these). Configuring such a terminal would leave a shell or this program's
// own window without echo and Ctrl+C. A pseudo-terminal that no session controls (a simulated
// board) is no terminal of the computer. Opening the port to ask does not change its settings.
// A COM port on Windows is never such a terminal.
bool isComputerTerminal(const std::string& port);

// The sentence that refuses such a port, for the monitor and for an upload alike.
std::string computerTerminalRefusal(std::string_view port);

// A port's line settings as they were before the program opened it, to put back on close.
struct SerialSettings {
  std::string bytes;  // the system's own structure, copied
};

// Reads the settings of port before it is opened for use (that open already changes them). On
// Linux a terminal keeps its settings after its last close, so a terminal that was not ours to
// change must get them back; none when the port cannot be read. None on Windows, where each
// open of a COM port is set up afresh.
std::optional<SerialSettings> settingsBeforeOpen(const std::string& port);

// What the system answered to an open that failed: its error code (errno, or GetLastError on
// Windows) and its own text, for serialOpenFailure and serialOpenInUse.
struct SerialOpenError {
  int code = 0;
  std::string text;
};

// Opens port for reading and writing, set up as Boost.Asio's serial_port::open sets a port up:
// on Linux non-blocking, close-on-exec, not as the controlling terminal, in raw mode; on Windows
// for overlapped I/O (names without a leading backslash through "\\.\"), with reads that
// return what has arrived once one byte has. configureSerial then sets the line.
Result<SerialHandle, SerialOpenError> openSerial(const std::string& port);

// Closes a handle of openSerial that nothing else owns yet.
void closeSerial(SerialHandle handle);

// Puts saved settings back (before releaseSerial and the close). Failures are ignored: the
// port may have gone.
void restoreSerial(SerialHandle handle, const SerialSettings& saved);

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
