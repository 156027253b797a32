// The server's connections. One io_context, run by a few threads of its own, does all their
// socket I/O; each connection is a session (session.h) on a strand of its own that reads
// requests, answers those the route table answers without blocking there, hands the others'
// handlers to the handler pool, and writes each answer from a bounded queue. Nothing of Asio or
// Beast shows in this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/net.h"
#include "service/handler_pool.h"
#include "service/http.h"
#include "service/router.h"

namespace tw::http {

struct ServerConfig {
  // Every request context is a child of this one (a background context when empty).
  Context::Ptr base;
  // The request header must be complete this long after the connection's start (first request)
  // or after the request's first byte (later ones); otherwise the connection is closed.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // The request line and every header field in all; one field may take nearly all of it.
  std::size_t headerLimit = 1024 * 1024;
  // The most body bytes read for any request; the handler sees the end of input there.
  std::size_t bodyLimit = 400000;
  // The threads that run every connection's I/O and the inline handlers; 0 for as many as the
  // machine has cores, but at least 2 and at most 4.
  unsigned ioThreads = 0;
};

class Connections {
 public:
  // Starts the I/O threads. routes and pool must outlive this object.
  Connections(const Router& routes, HandlerPool& pool, ServerConfig config);
  // closeAll() and join(), unless done already.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Any thread: serves an accepted connection, and owns its socket from here on.
  void adopt(platform::SocketHandle socket);

  // Any thread: closes every connection at once, which cancels the contexts of the handlers
  // that run; a connection adopted later is closed at once.
  void closeAll();

  // Waits until every connection has ended, then ends the I/O threads. Call it after
  // closeAll() and once the handlers have returned (their last writes still need those threads).
  void join();

  // What the connections share with this object and with each other (session.h).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> work_;  // keeps the I/O threads running until join()
  std::vector<std::thread> threads_;
};

}  // namespace tw::http
