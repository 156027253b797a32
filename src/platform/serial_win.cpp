#include <windows.h>

#include "platform/serial.h"
#include "platform/win_text.h"

namespace tw::platform {

// A COM port is a device of its own; the console is never opened through a port name.
bool isComputerTerminal(const std::string&) { return false; }

std::optional<SerialSettings> settingsBeforeOpen(const std::string&) { return std::nullopt; }

void restoreSerial(SerialHandle, const SerialSettings&) {}

Result<SerialHandle, SerialOpenError> openSerial(const std::string& port) {
  // COM10 and above are reached only through the device namespace.
  const std::string name = !port.empty() && port[0] == '\\' ? port : "\\\\.\\" + port;
  HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  auto failed = [](DWORD code) {
    return SerialOpenError{static_cast<int>(code), winErrorText(code)};
  };
  if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
  auto fail = [&] {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return failed(code);
  };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return fail();
  dcb.fBinary = TRUE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(h, &dcb)) return fail();
  // A read waits for one byte, then returns with whatever has arrived, as a socket's does.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  if (!::SetCommTimeouts(h, &timeouts)) return fail();
  return reinterpret_cast<SerialHandle>(h);
}

void closeSerial(SerialHandle handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

Status configureSerial(SerialHandle handle, const std::string& port, unsigned baud) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return winError("Could not set up " + port, GetLastError());
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  // DTR and RTS stay raised while the port is open: this resets an Uno, as users expect.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(h, &dcb))
    return winError("Could not set " + port + " to " + std::to_string(baud) + " baud",
                    GetLastError());
  // A COM port is opened for one program only, so nothing more is needed to keep others out.
  return okStatus();
}

void releaseSerial(SerialHandle) {}  // a COM port is free once its handle is closed

std::string serialOpenFailure(const std::string& port, int systemCode,
                              const std::string& systemText) {
  switch (systemCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "The port " + port + " was not found; check that the board is plugged in.";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // Windows answers "access denied" for a COM port that another program holds open.
      return "The port " + port + " is in use by another program; close it there first.";
    default:
      return "Could not open " + port + ": " + systemText + ".";
  }
}

bool serialOpenInUse(int systemCode) {
  return systemCode == ERROR_ACCESS_DENIED || systemCode == ERROR_SHARING_VIOLATION;
}

}  // namespace tw::platform
