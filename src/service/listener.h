// A bound, listening TCP socket, owned: closed when the object goes. Binding fails while another
// program listens on the same port (see platform/net.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/net.h"

namespace tw::http {

class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int port() const { return port_; }
  platform::SocketHandle handle() const { return socket_; }

 private:
  friend Result<Listener> listenTcp(const std::string& address, std::uint16_t port);
  Listener(platform::SocketHandle socket, int port) : socket_(socket), port_(port) {}

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  int port_ = 0;
};

// Listens on address:port (port 0 picks a free one).
Result<Listener> listenTcp(const std::string& address, std::uint16_t port);

}  // namespace tw::http
