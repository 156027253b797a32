// An in-process HTTP server on a port the system picks, for tests that talk to handlers over
// real sockets. It stops (closing its connections and waiting for its handlers) when the object
// goes. Also a one-shot event for handing signals between a test and its handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/server.h"

namespace twtest {

class TestServer {
 public:
  // handler answers every path, on a thread of its own.
  explicit TestServer(tw::http::Handler handler, tw::http::ServerConfig config = {});
  explicit TestServer(tw::Router routes, tw::http::ServerConfig config = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<tw::http::Server> server_;
  std::thread thread_;
  std::string result_;  // what run() returned
};

class Event {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when the event was set within the limit.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace twtest
