// Listening and accepting TCP sockets the way this program needs them: never inherited by child
// processes, and bound so that a second program cannot listen on the same port while a restart
// of this one can. The HTTP server hands the handles to its I/O library afterwards. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tw::platform {

// A native socket handle: a file descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// A blocking TCP socket bound to ipv4Address:port (port 0 picks a free one) and listening.
// POSIX sets SO_REUSEADDR, which there still refuses a second listener but lets a restart bind
// while old connections sit in TIME_WAIT; Windows must never set it (there it would let another
// program share the port) and sets SO_EXCLUSIVEADDRUSE instead.
Result<SocketHandle> listenExclusive(const std::string& ipv4Address, std::uint16_t port,
                                     int backlog);

// The port a bound socket listens on.
Result<std::uint16_t> localPort(SocketHandle s);

// Waits for and accepts one connection on a listener made by listenExclusive. The new socket is
// non-blocking and never inherited by child processes. A failed attempt that concerns only the
// connection being taken (it went away first) or a passing shortage (descriptors, memory) is
// tried again after a pause that doubles from 5 ms up to 1 s, so the caller never sees it. An
// error means the listener is broken or was stopped.
Result<SocketHandle> acceptConnection(SocketHandle listener);

// The pause before acceptConnection tries again after a passing failure: 5 ms, doubled after each
// further failure in a row, up to 1 s, so that a lasting shortage does not spin.
class AcceptPause {
 public:
  void wait();

 private:
  static constexpr std::chrono::milliseconds kLast{1000};
  std::chrono::milliseconds next_{5};
};

// Makes every acceptConnection on this listener, waiting or later, return an error soon.
void stopAccepting(SocketHandle listener);

void closeSocket(SocketHandle s);

}  // namespace tw::platform
