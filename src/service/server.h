// The HTTP/1.1 server on a loopback TCP listener. One io_context on a few threads does all socket
// I/O; each request's handler runs on a thread of its own and writes through a ResponseWriter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "service/http.h"

namespace tw::http {

struct ServerConfig {
  // Every request context is a child of this one.
  Context::Ptr base;
  // The request header must be complete this long after the connection's start (first request)
  // or after the request's first byte (later ones); otherwise the connection is closed.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // The request line and every header field in all; one field may take nearly all of it.
  std::size_t headerLimit = 1024 * 1024;
  // The most body bytes read for any request; the handler sees the end of input there.
  std::size_t bodyLimit = 400000;
  // When set and it ends, serve stops accepting, closes every connection (cancelling the
  // contexts of running handlers), waits until every handler has returned and returns
  // kServerClosed. For tests: the program itself never closes its server.
  Context::Ptr shutdown;
};

// The error text serve returns after ServerConfig::shutdown has ended.
inline constexpr const char* kServerClosed = "server closed";

// A bound, listening socket. Binding fails while another program listens on the same port.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  int port() const;

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<Listener> listenTcp(const std::string& address, std::uint16_t port);

// Serves until a fatal error; returns that error. Never returns while serving normally. Blocks
// the calling thread, which accepts connections; socket I/O runs on a few threads of its own.
Status serve(Listener listener, Handler handler, ServerConfig config);

}  // namespace tw::http
