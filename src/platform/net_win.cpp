// Winsock sockets. The listener is exclusive (SO_EXCLUSIVEADDRUSE, never SO_REUSEADDR, which on
// Windows would let another program bind the same port), and no socket is inherited by child
// processes. A blocking accept cannot be woken on Windows except by closing the socket, which
// would leave its owner with a stale handle; so acceptConnection waits for a connection in short
// slices and looks for stopAccepting between them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <set>

#include "platform/net.h"
#include "platform/win_text.h"

namespace tw::platform {
namespace {

constexpr long kAcceptSliceMs = 50;

std::mutex stoppedMu;
std::set<SocketHandle> stopped;

bool isStopped(SocketHandle s) {
  std::lock_guard lock(stoppedMu);
  return stopped.count(s) > 0;
}

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Error wsaError(const std::string& context, int err) {
  return winError(context, static_cast<unsigned long>(err));
}

}  // namespace

Result<SocketHandle> listenExclusive(const std::string& ipv4Address, std::uint16_t port,
                                     int backlog) {
  startWinsock();
  const std::string where = "listen tcp " + ipv4Address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4Address.c_str(), &addr.sin_addr) != 1)
    return Error(where + ": not an IPv4 address");

  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaError(where + ": socket", ::WSAGetLastError());
  auto fail = [&](const char* step) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return wsaError(where + ": " + step, err);
  };
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return fail("setsockopt");
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(s, backlog) != 0) return fail("listen");
  return static_cast<SocketHandle>(s);
}

Result<std::uint16_t> localPort(SocketHandle s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return wsaError("getsockname", ::WSAGetLastError());
  return std::uint16_t{ntohs(addr.sin_port)};
}

Result<SocketHandle> acceptConnection(SocketHandle listener) {
  const SOCKET ls = static_cast<SOCKET>(listener);
  AcceptPause pause;
  for (;;) {
    if (isStopped(listener)) return Error("accept: the listener was stopped");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ls, &readable);
    timeval slice{0, kAcceptSliceMs * 1000};
    int rc = ::select(0, &readable, nullptr, nullptr, &slice);
    if (rc == 0) continue;
    if (rc == SOCKET_ERROR) return wsaError("accept", ::WSAGetLastError());
    SOCKET s = ::accept(ls, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      u_long nonBlocking = 1;
      ::ioctlsocket(s, FIONBIO, &nonBlocking);
      return static_cast<SocketHandle>(s);
    }
    int err = ::WSAGetLastError();
    switch (err) {
      case WSAEWOULDBLOCK:
      case WSAECONNRESET:
      case WSAECONNABORTED:
      case WSAEINTR:
      case WSAEMFILE:
      case WSAENOBUFS:
      case WSAENETDOWN:
        pause.wait();
        continue;
      default:
        return wsaError("accept", err);
    }
  }
}

void stopAccepting(SocketHandle listener) {
  std::lock_guard lock(stoppedMu);
  stopped.insert(listener);
}

void closeSocket(SocketHandle s) {
  if (s == kInvalidSocket) return;
  {
    // The handle may be given to a new socket later: it must not start out stopped.
    std::lock_guard lock(stoppedMu);
    stopped.erase(s);
  }
  ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace tw::platform
