/*
 * Owns a listening socket through moves and destruction, and creates one together with the port it
 * was actually bound to.
 */
#include "service/listener.h"

#include <utility>

namespace tw::http {

Listener::Listener(Listener&& other) noexcept
    : socket_(std::exchange(other.socket_, platform::kInvalidSocket)),
      port_(std::exchange(other.port_, 0)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed before its handle is overwritten, which would otherwise
    // leak it.
    platform::closeSocket(socket_);
    socket_ = std::exchange(other.socket_, platform::kInvalidSocket);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

Listener::~Listener() { platform::closeSocket(socket_); }

Result<Listener> listenTcp(const std::string& address, std::uint16_t port) {
  auto socket = platform::listenExclusive(address, port, 511);
  if (!socket) return socket.error();
  // Ownership starts before the port lookup, so a failed lookup closes the socket on return.
  Listener listener(*socket, 0);
  auto bound = platform::localPort(*socket);
  if (!bound) return bound.error();
  listener.port_ = *bound;
  return listener;
}

}  // namespace tw::http
