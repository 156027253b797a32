// The io_context, its threads, and the set of live sessions (session.h).
#include "service/connection.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "service/session.h"

namespace tw::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// An exception leaves run() without stopping the io_context, so the loop can call it again with no
// restart; a normal return means no work is left, and the thread ends.
void runIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // A failing completion handler belongs to one connection; the others go on.
    }
  }
}

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

}  // namespace

Connections::Connections(const Router& routes, HandlerPool& pool, ServerConfig config) {
  if (!config.base) config.base = Context::background();
  shared_ = std::make_shared<Shared>(routes, pool, std::move(config));
  // The guard must exist before the threads start: with no connection yet, run() would otherwise
  // return at once.
  work_ = std::make_shared<WorkGuard>(shared_->ioc.get_executor());
  // With ioThreads 0, 16 cores give 4 threads, and an unknown core count (reported as 0) gives 2.
  const unsigned count = shared_->config.ioThreads
                             ? shared_->config.ioThreads
                             : std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < count; ++i)
    threads_.emplace_back([shared = shared_] { runIo(shared->ioc); });
}

Connections::~Connections() {
  closeAll();
  join();
}

void Connections::adopt(platform::SocketHandle socket) {
  auto strand = asio::make_strand(shared_->ioc);
  tcp::socket s(strand);
  error_code ec;
  s.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(socket), ec);
  if (ec) {
    platform::closeSocket(socket);
    return;
  }
  auto session = std::make_shared<Session>(std::move(s), strand, shared_);
  {
    // The closing check and the insertion share one lock, so closeAll() either finds this session
    // in live or has already set the flag seen here.
    MutexLock lock(shared_->mu);
    if (shared_->closing) return;  // the session closes its socket as it goes
    session->setId(++shared_->lastId);
    shared_->live.emplace(shared_->lastId, session);
  }
  asio::co_spawn(strand, Session::run(session), asio::detached);
}

void Connections::closeAll() {
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(shared_->mu);
    shared_->closing = true;
    for (auto& [id, weak] : shared_->live)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  // Called with mu released; the strong references taken above keep the sessions alive until then.
  for (auto& s : live) s->abort();
}

void Connections::join() {
  // Dropping the guard stops nothing: run() returns once the outstanding work is finished. A
  // repeated join() finds no threads left.
  work_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace tw::http
