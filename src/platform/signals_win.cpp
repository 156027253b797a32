// Console control events as stop signals. Ctrl+C and Ctrl+Break are interrupts; closing the
// console window, logging off and shutting down are terminate-type events, after which Windows
// ends the process as soon as the handler returns. So for those the handler never returns: it
// blocks while the stop sequence runs, and the process ends when the stop sequence exits.
#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace tw::platform {
namespace {

HANDLE stopEvent = nullptr;  // set by the first event; manual reset, so later waits pass at once

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stopEvent);
      // Returning would end the process at once; the stop sequence ends it instead.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Writes to a closed pipe or socket already fail with an error on Windows.
void ignoreBrokenPipe() {}

void installStopSignals() {
  if (stopEvent) return;
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) return;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitStopSignal() {
  if (!stopEvent) {
    // Without the event no event can be delivered here; the default handling still stops us.
    for (;;) ::Sleep(INFINITE);
  }
  ::WaitForSingleObject(stopEvent, INFINITE);
}

}  // namespace tw::platform
