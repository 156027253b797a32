/*
 * Listens and accepts on IPv4 sockets, turning errno failures into Error values. A listener made
 * by listenExclusive goes to acceptConnection, which loops until it has a connection or a lasting
 * error. The functions share no state of their own: stopAccepting ends those loops through the
 * kernel's socket, so it comes before closeSocket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"
#include "platform/posix_error.h"

namespace tw::platform {

Result<SocketHandle> listenExclusive(const std::string& ipv4Address, std::uint16_t port,
                                     int backlog) {
  const std::string where = "listen tcp " + ipv4Address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4Address.c_str(), &addr.sin_addr) != 1)
    return Error(where + ": not an IPv4 address");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return posixError(where + ": socket", errno);

  auto fail = [&](const char* step) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return posixError(where + ": " + step, err);
  };
  int on = 1;
  // Has to precede bind, which is where the option takes effect.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd, backlog) != 0) return fail("listen");
  return SocketHandle{fd};
}

Result<std::uint16_t> localPort(SocketHandle s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return posixError("getsockname", errno);
  // With port 0 this is the port the kernel picked at bind.
  return std::uint16_t{ntohs(addr.sin_port)};
}

Result<SocketHandle> acceptConnection(SocketHandle listener) {
  // Lives for one call, so each call starts again at 5 ms.
  AcceptPause pause;
  for (;;) {
    // The flags apply as the descriptor is created, leaving no gap in which another thread's fork
    // and exec could leak it.
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return SocketHandle{fd};
    int err = errno;
    if (err == EINTR) continue;
    switch (err) {
      // The connection went away before it was taken, or resources ran short for a moment. Linux
      // also reports pending network errors of the new connection here.
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      // Compiled only where the values differ, since equal case labels are an error.
      case EWOULDBLOCK:
#endif
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
#ifdef ENONET
      case ENONET:
#endif
        pause.wait();
        continue;
      default:
        // The EINVAL that follows stopAccepting lands here and ends the loop.
        return posixError("accept", err);
    }
  }
}

void stopAccepting(SocketHandle listener) {
  // On a listening socket this wakes every thread blocked in accept (it then fails with EINVAL).
  ::shutdown(static_cast<int>(listener), SHUT_RDWR);
}

void closeSocket(SocketHandle s) {
  // The kernel may reuse the number at once, so no thread may still be using it.
  if (s >= 0) ::close(static_cast<int>(s));
}

}  // namespace tw::platform
