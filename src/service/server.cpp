#include "service/server.h"

#include <utility>

#include "platform/net.h"

namespace tw::http {

Server::Server(Listener listener, Router routes, ServerConfig config)
    : listener_(std::move(listener)),
      routes_(std::move(routes)),
      connections_(routes_, pool_, std::move(config)) {}

Server::~Server() { stop(); }

Status Server::run() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return okStatus();
    accepting_ = true;
  }
  Status result;
  for (;;) {
    auto accepted = platform::acceptConnection(listener_.handle());
    // Under the lock, so that stop() cannot close the connections between this check and the
    // new connection's start.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (accepted) platform::closeSocket(*accepted);
      break;
    }
    if (!accepted) {
      result = accepted.error();
      break;
    }
    connections_.adopt(*accepted);
  }
  std::lock_guard lock(mu_);
  accepting_ = false;
  changed_.notify_all();
  return result;
}

void Server::stop() {
  std::unique_lock lock(mu_);
  if (stopping_) {
    changed_.wait(lock, [&] { return stopped_; });
    return;
  }
  stopping_ = true;
  platform::stopAccepting(listener_.handle());
  changed_.wait(lock, [&] { return !accepting_; });
  lock.unlock();

  // Every connection ends at once, which cancels the running handlers; they end soon (their
  // writes fail), while the I/O threads still run what their last writes posted.
  connections_.closeAll();
  pool_.waitIdle();
  connections_.join();

  lock.lock();
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace tw::http
