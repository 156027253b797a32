/*
 * Runs the server's loop on a second thread from construction to destruction.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

namespace twtest {

TestServer::TestServer(tw::http::Handler handler, tw::http::ServerConfig config)
    : TestServer(tw::Router({{"/", tw::RouteKind::threaded, std::move(handler)}}),
                 std::move(config)) {}

TestServer::TestServer(tw::Router routes, tw::http::ServerConfig config) {
  auto listener = tw::http::listenTcp("127.0.0.1", 0);
  if (!listener) {
    ADD_FAILURE() << listener.error().text();
    // server_ stays null, so port() gives 0 and the destructor has nothing to stop.
    return;
  }
  server_ = std::make_unique<tw::http::Server>(std::move(*listener), std::move(routes),
                                               std::move(config));
  thread_ = std::thread([this] {
    auto status = server_->run();
    result_ = status.ok() ? "stopped" : status.error().text();
  });
}

TestServer::~TestServer() {
  if (!server_) return;
  server_->stop();
  // The join must follow stop, which lets run() return, and it makes reading result_ without a
  // lock sound.
  thread_.join();
  EXPECT_EQ(result_, "stopped");
}

}  // namespace twtest
