// The HTTP/1.1 server on a loopback TCP listener. The thread that calls run() accepts
// connections; the connections (connection.h) do all socket I/O on a few threads of their own.
// The route table says where each request's handler runs: one that never blocks on the I/O
// thread that read the request, one that may block on a thread of the handler pool
// (handler_pool.h). Either writes through a ResponseWriter. Main builds one and runs it until the
// process ends; tests stop it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/result.h"
#include "service/connection.h"
#include "service/handler_pool.h"
#include "service/http.h"
#include "service/listener.h"
#include "service/router.h"

namespace tw::http {

class Server {
 public:
  // Takes the listener and starts the I/O threads; nothing is accepted before run().
  Server(Listener listener, Router routes, ServerConfig config);
  // stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return listener_.port(); }

  // Accepts connections on the calling thread until stop() (then ok) or until the listener
  // breaks (then its error; the connections accepted go on being served until stop()).
  Status run();

  // Any thread but a handler's: stops accepting (run() returns), closes every connection, which
  // cancels the contexts of the handlers that run, and waits until every handler has returned.
  // Later calls wait for the first to be done.
  void stop();

 private:
  Listener listener_;
  Router routes_;
  HandlerPool pool_;
  Connections connections_;  // after what it uses, so that it goes first

  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  bool accepting_ = false;  // run() is in its loop
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace tw::http
