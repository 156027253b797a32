#include "support/test_server.h"

#include <gtest/gtest.h>

namespace twtest {

TestServer::TestServer(tw::http::Handler handler, tw::http::ServerConfig config) {
  auto listener = tw::http::listenTcp("127.0.0.1", 0);
  if (!listener) {
    ADD_FAILURE() << listener.error().text();
    return;
  }
  port_ = listener->port();
  config.shutdown = shutdown_;
  thread_ = std::thread([this, l = std::move(listener).value(), handler = std::move(handler),
                         config = std::move(config)]() mutable {
    auto status = tw::http::serve(std::move(l), std::move(handler), std::move(config));
    result_ = status.ok() ? "returned without an error" : status.error().text();
  });
}

TestServer::~TestServer() {
  shutdown_->cancel();
  if (thread_.joinable()) {
    thread_.join();
    EXPECT_EQ(result_, tw::http::kServerClosed);
  }
}

}  // namespace twtest
