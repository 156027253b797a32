// The HTTP/1.1 server: the sockets, with Boost.Asio and Beast's tcp_stream (the only file that
// uses them); requests are read by request_parser.h.
//
// Shape: the thread that calls serve() accepts connections (blocking); one io_context on a few
// threads does all socket I/O, each connection being one coroutine on a strand of its own. A
// request's handler runs on a thread of its own (a finished handler's thread waits a moment for
// the next one, so that a busy page does not create a thread per request); its writes are posted to the connection's
// strand and the handler waits until they have left. While a handler runs, a second coroutine
// keeps reading from the socket, so that a client that goes away cancels the request's context.
#include "service/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/net.h"
#include "service/handler_pool.h"
#include "service/request_head.h"
#include "service/request_parser.h"
#include "service/response_writer.h"

namespace tw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Listener::Impl {
  platform::SocketHandle fd = platform::kInvalidSocket;
  int port = 0;
  ~Impl() { platform::closeSocket(fd); }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
int Listener::port() const { return impl_ ? impl_->port : 0; }

Result<Listener> listenTcp(const std::string& address, std::uint16_t port) {
  auto fd = platform::listenExclusive(address, port, 511);
  if (!fd) return fd.error();
  auto impl = std::make_unique<Listener::Impl>();
  impl->fd = *fd;
  auto bound = platform::localPort(impl->fd);
  if (!bound) return bound.error();
  impl->port = *bound;
  return Listener(std::move(impl));
}

namespace {

// Completion token for operations whose errors are values, not exceptions. The results are taken
// apart with std::get: g++ 12 miscompiles a structured binding of a co_await result when the same
// scope awaits again (the program hits a trap instruction).
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a closing connection keeps reading (and dropping) what the client still sends after
// the last response, so that closing with unread input does not reset the connection before
// the client has read that response.
constexpr auto kLingerTime = 500ms;

class Connection;

// What the accepting thread, the connections and the handler threads share.
struct ServerState {
  Handler handler;
  ServerConfig config;
  asio::io_context ioc;
  HandlerPool handlerPool;

  std::mutex mu;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;

  std::uint64_t add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    connections.emplace(++nextId, c);
    return nextId;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
  }
};

// One accepted connection. Every member is used on the connection's strand only, except those
// marked otherwise.
class Connection final : public ByteSink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerState> st)
      : st_(std::move(st)),
        stream_(std::move(socket)),
        buf_(bufferLimit()),
        wake_(stream_.get_executor()),
        start_(Clock::now()) {
    wake_.expires_at(Clock::time_point::max());
    native_ = static_cast<platform::SocketHandle>(stream_.socket().native_handle());
  }
  ~Connection() {
    if (id_) st_->remove(id_);
  }

  void registerWith() { id_ = st_->add(shared_from_this()); }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    bool failed = false;
    try {
      co_await self->serveRequests();
    } catch (...) {
      failed = true;
    }
    // A fault of ours while a request was being read still gets that request an answer.
    if (failed && self->answerable_ && !self->gone_ && !self->aborted_) {
      try {
        co_await self->replyAndClose(500, "internal server error");
      } catch (...) {
      }
    }
    self->closeStream();
  }

  // The handler's thread: sends bytes and waits until they have left (the system has taken them).
  // What the socket takes at once is sent from the calling thread itself, which spares a round
  // trip through an I/O thread for each piece of a streamed response; only the rest is handed
  // over. While a handler runs the I/O threads never write, so writes cannot interleave. False
  // when the connection failed.
  bool send(std::string bytes) override {
    std::size_t sent = 0;
    if (!sendDirect(bytes, sent)) return false;
    if (sent == bytes.size()) return true;
    bytes.erase(0, sent);
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), data, done] {
      if (self->aborted_ || self->gone_) {
        done->set_value(false);
        return;
      }
      asio::async_write(self->stream_, asio::buffer(*data), [self, data, done](error_code ec, std::size_t) {
        if (ec) self->gone_ = true;
        done->set_value(!ec);
      });
    });
    return result.get();
  }

  // Any thread, once the handler has returned: sends the response's last bytes (none when
  // bytes is empty) and then marks the handler as finished. The handler's thread does not wait
  // for them to leave; the connection goes on to the next request only once they have, so only
  // one write is ever outstanding.
  void finish(std::string bytes, bool closeAfter) override {
    std::size_t sent = 0;
    if (!bytes.empty() && sendDirect(bytes, sent)) bytes.erase(0, sent);
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(stream_.get_executor(), [self = shared_from_this(), data, closeAfter] {
      auto finished = [self, closeAfter] {
        self->closeAfter_ = self->closeAfter_ || closeAfter;
        self->handlerDone_ = true;
        self->wake_.cancel();
      };
      if (data->empty() || self->aborted_ || self->gone_) {
        finished();
        return;
      }
      asio::async_write(self->stream_, asio::buffer(*data), [self, data, finished](error_code ec, std::size_t) {
        if (ec) self->gone_ = true;
        finished();
      });
    });
  }

  // Any thread: the client is known to be gone (a read or write failed).
  bool failed() const override { return gone_; }

  // Any thread: closes the connection at once and cancels the running request.
  void abort() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->aborted_ = true;
      if (self->reqCtx_) self->reqCtx_->cancel();
      error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->closeStream();
      self->wake_.cancel();
    });
  }

 private:
  // The handler's thread: sends what the socket takes at once (sent). False when the connection
  // is closed or known to have failed. A failing send here sends nothing and leaves the verdict
  // to the I/O thread's write of the same bytes, so an error the system reports only for this
  // way of sending never costs a response.
  bool sendDirect(const std::string& bytes, std::size_t& sent) {
    std::lock_guard lock(fdMu_);
    if (fdClosed_ || gone_) return false;
    auto n = platform::sendSome(native_, bytes.data(), bytes.size());
    sent = n ? *n : 0;
    return true;
  }
  // Strand: closes the socket. Under fdMu_, so that a handler's thread never sends on a closed
  // handle (or on a new socket that got the same one).
  void closeStream() {
    std::lock_guard lock(fdMu_);
    fdClosed_ = true;
    error_code ec;
    stream_.socket().close(ec);
    stream_.close();
  }

  asio::awaitable<void> serveRequests();
  // Reads until the parser has a step other than "more"; nullopt when the connection ended or
  // the header's time ran out.
  asio::awaitable<std::optional<RequestParser::Step>> parse(RequestParser& parser);
  asio::awaitable<void> runHandlerPhase(Request req, unsigned version, bool head, bool truncated);
  static asio::awaitable<void> backgroundRead(std::shared_ptr<Connection> self, Context::Ptr ctx);
  asio::awaitable<void> closeGracefully();
  asio::awaitable<void> replyAndClose(int code, std::string message);
  asio::awaitable<bool> writeAll(std::string bytes) {
    auto io = co_await asio::async_write(stream_, asio::buffer(bytes), tuple);
    error_code ec = std::get<0>(io);
    if (ec) gone_ = true;
    co_return !ec;
  }
  // Waits until wake_ is cancelled or the deadline passes. Callers check their condition first
  // and again afterwards; everything that changes it runs on the strand and cancels wake_.
  asio::awaitable<void> waitWake(Clock::time_point deadline = Clock::time_point::max()) {
    wake_.expires_at(deadline);
    co_await wake_.async_wait(tuple);
  }
  void startReader(Context::Ptr ctx) {
    readerActive_ = true;
    asio::co_spawn(stream_.get_executor(), backgroundRead(shared_from_this(), std::move(ctx)), asio::detached);
  }
  // The most received bytes the connection holds: a whole header and one read more.
  std::size_t bufferLimit() const { return st_->config.headerLimit + 64 * 1024; }

  // First, so that it goes last: the io_context it holds must outlive the socket and timer.
  std::shared_ptr<ServerState> st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;  // received bytes not yet parsed
  asio::steady_timer wake_;
  std::uint64_t id_ = 0;
  Clock::time_point start_;

  std::atomic<bool> gone_{false};  // read or written from any thread
  platform::SocketHandle native_ = platform::kInvalidSocket;
  std::mutex fdMu_;        // held while a handler's thread sends on native_, and to close it
  bool fdClosed_ = false;  // under fdMu_
  bool aborted_ = false;
  bool eofSeen_ = false;
  bool closeAfter_ = false;
  bool handlerDone_ = true;
  bool readerActive_ = false;
  bool draining_ = false;
  bool stopReader_ = false;
  bool answerable_ = false;  // a request is being read and nothing of its answer has been sent
  Context::Ptr reqCtx_;
};

asio::awaitable<void> Connection::serveRequests() {
  const ServerConfig& cfg = st_->config;
  bool first = true;
  for (;;) {
    if (aborted_) co_return;
    if (first) {
      // The first request's header must be in within the limit from the connection's start.
      stream_.expires_at(start_ + cfg.headerTimeout);
    } else {
      // Between requests there is no limit: wait for the next request's first byte, then count.
      if (buf_.size() == 0) {
        if (eofSeen_) co_return;
        stream_.expires_never();
        auto io = co_await stream_.async_read_some(buf_.prepare(kReadChunk), tuple);
        error_code ec = std::get<0>(io);
        std::size_t n = std::get<1>(io);
        buf_.commit(n);
        if (n == 0 || ec) co_return;
      }
      stream_.expires_after(cfg.headerTimeout);
    }
    first = false;
    answerable_ = true;

    RequestParser parser({cfg.headerLimit, cfg.bodyLimit});
    {
      auto step = co_await parse(parser);
      // A timeout or a client that went away gets no answer.
      if (!step) co_return;
      if (*step == RequestParser::Step::tooLarge) {
        co_await replyAndClose(431, "request header too large");
        co_return;
      }
      if (*step != RequestParser::Step::header) {
        co_await replyAndClose(400, "bad request");
        co_return;
      }
    }
    stream_.expires_never();  // from here on nothing is timed: responses may stream for hours

    const unsigned version = parser.version();
    const Headers& fields = parser.headers();

    // Framing that two parties could read differently is refused before anything else.
    auto requestHead = readRequestHead(parser.method(), parser.target(), version, fields);
    if (!requestHead) {
      co_await replyAndClose(400, "bad request");
      co_return;
    }
    Request req = std::move(requestHead->request);
    const bool serverOptions = requestHead->serverOptions;

    // The body, up to the limit. Past it the handler sees the end, the rest stays unread and the
    // connection closes after the response.
    bool truncated = false;
    if (!parser.complete()) {
      if (requestHead->wantsContinue) {
        bool sent = co_await writeAll(std::string(kContinue));
        if (!sent) co_return;
      }
      auto step = co_await parse(parser);
      if (!step) co_return;
      if (*step == RequestParser::Step::bodyCut) {
        truncated = true;
      } else if (*step != RequestParser::Step::done) {
        co_await replyAndClose(400, "bad request");
        co_return;
      }
    }
    req.headers = std::move(parser.headers());
    req.body = std::move(parser.body());
    bool closeAfter = truncated || !parser.keepAlive();

    if (serverOptions) {
      // The server-wide OPTIONS query is answered here, without the handler.
      answerable_ = false;
      closeAfter_ = closeAfter;
      handlerDone_ = false;
      WireWriter(shared_from_this(), Framing{version, false, closeAfter}).finish();
      while (!handlerDone_ && !aborted_) co_await waitWake();
      if (aborted_ || gone_) co_return;
      if (closeAfter_) {
        co_await closeGracefully();
        co_return;
      }
      continue;
    }

    closeAfter_ = closeAfter;
    const bool head = req.method == "HEAD";
    co_await runHandlerPhase(std::move(req), version, head, truncated);
    if (aborted_) co_return;
    if (closeAfter_ || gone_) {
      co_await closeGracefully();
      co_return;
    }
  }
}

asio::awaitable<std::optional<RequestParser::Step>> Connection::parse(RequestParser& parser) {
  for (;;) {
    auto data = buf_.data();
    std::size_t used = 0;
    auto step = parser.put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
    buf_.consume(used);
    if (step != RequestParser::Step::more) co_return step;
    // The parser leaves less than its limits unused, so the buffer has room for one more read.
    const std::size_t room = bufferLimit() - std::min(bufferLimit(), buf_.size());
    if (room == 0) co_return RequestParser::Step::bad;
    auto io = co_await stream_.async_read_some(buf_.prepare(std::min(room, kReadChunk)), tuple);
    error_code ec = std::get<0>(io);
    buf_.commit(std::get<1>(io));
    if (ec) co_return std::nullopt;
  }
}

asio::awaitable<void> Connection::runHandlerPhase(Request req, unsigned version, bool head, bool truncated) {
  answerable_ = false;  // from here on the handler's writer answers
  if (aborted_) co_return;
  auto ctx = Context::withCancel(st_->config.base);
  req.ctx = ctx;
  reqCtx_ = ctx;
  handlerDone_ = false;
  auto writer = std::make_shared<WireWriter>(shared_from_this(), Framing{version, head, closeAfter_});
  // Reading on while the handler runs notices a client that leaves. After a cut-off body the
  // rest of it is never read.
  if (!truncated) startReader(ctx);

  Status started = st_->handlerPool.run([st = st_, writer, ctx, req = std::move(req)]() mutable {
    try {
      st->handler(*writer, req);
    } catch (...) {
      writer->fail();
    }
    writer->finish();
    ctx->cancel();
  });
  if (!started) {
    // No thread for the handler (the process at its limit): the client still gets an answer.
    ctx->cancel();
    WireWriter busy(shared_from_this(), Framing{version, false, true});
    writeError(busy, 503, "server busy");
    busy.finish();
  }

  while (!handlerDone_) co_await waitWake();
  reqCtx_.reset();
  if (closeAfter_) co_return;
  // Keeping the connection. With the next request already in, the reader stops at once (no
  // write is outstanding now, so cancelling the socket's operations touches only its read);
  // otherwise it goes on waiting for the next request's first bytes, without a time limit.
  if (readerActive_ && buf_.size() > 0) {
    stopReader_ = true;
    error_code ec;
    stream_.socket().cancel(ec);
  }
  while (readerActive_ && !aborted_) co_await waitWake();
  stopReader_ = false;
}

asio::awaitable<void> Connection::backgroundRead(std::shared_ptr<Connection> self, Context::Ptr ctx) {
  std::vector<char> tmp(kReadChunk);
  for (;;) {
    auto io = co_await self->stream_.async_read_some(asio::buffer(tmp), tuple);
    error_code ec = std::get<0>(io);
    std::size_t n = std::get<1>(io);
    if (n > 0 && !self->draining_) {
      if (!self->closeAfter_ && self->buf_.size() + n <= self->bufferLimit()) {
        asio::buffer_copy(self->buf_.prepare(n), asio::buffer(tmp.data(), n));
        self->buf_.commit(n);
      } else {
        // More than is kept for later requests: drop it and close after this response.
        self->closeAfter_ = true;
      }
    }
    if (ec && self->stopReader_ && ec == asio::error::operation_aborted) break;
    if (ec) {
      if (ec == asio::error::eof) {
        self->eofSeen_ = true;
      } else {
        self->gone_ = true;
      }
      if (ctx) ctx->cancel();
      break;
    }
    if (self->handlerDone_ && !self->closeAfter_ && !self->draining_) break;
  }
  self->readerActive_ = false;
  self->wake_.cancel();
}

asio::awaitable<void> Connection::closeGracefully() {
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  draining_ = true;
  if (!readerActive_ && !eofSeen_ && !gone_ && !aborted_) startReader(nullptr);
  const auto deadline = Clock::now() + kLingerTime;
  while (readerActive_ && !aborted_ && Clock::now() < deadline) co_await waitWake(deadline);
  closeStream();
}

asio::awaitable<void> Connection::replyAndClose(int code, std::string message) {
  answerable_ = false;
  stream_.expires_never();
  handlerDone_ = false;
  WireWriter w(shared_from_this(), Framing{11, false, true});
  writeError(w, code, message);
  w.finish();
  while (!handlerDone_ && !aborted_) co_await waitWake();
  if (!aborted_ && !gone_) co_await closeGracefully();
}

void startConnection(const std::shared_ptr<ServerState>& st, platform::SocketHandle fd) {
  auto strand = asio::make_strand(st->ioc);
  tcp::socket socket(strand);
  error_code ec;
  socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(fd), ec);
  if (ec) {
    platform::closeSocket(fd);
    return;
  }
  auto conn = std::make_shared<Connection>(std::move(socket), st);
  conn->registerWith();
  asio::co_spawn(strand, Connection::run(conn), asio::detached);
}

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

}  // namespace

Status serve(Listener listener, Handler handler, ServerConfig config) {
  if (!listener.impl_ || listener.impl_->fd == platform::kInvalidSocket) return Error("serve: no listening socket");
  std::unique_ptr<Listener::Impl> impl = std::move(listener.impl_);
  const platform::SocketHandle fd = impl->fd;
  if (!config.base) config.base = Context::background();

  auto st = std::make_shared<ServerState>();
  st->handler = std::move(handler);
  st->config = config;
  auto work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(st->ioc.get_executor());
  const unsigned threadCount = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back([st] { runIo(st->ioc); });

  std::atomic<bool> stopping{false};
  Context::CallbackId hook = 0;
  if (config.shutdown) {
    hook = config.shutdown->onDone([&stopping, fd] {
      stopping = true;
      platform::stopAccepting(fd);
    });
  }

  Status result;
  for (;;) {
    auto accepted = platform::acceptConnection(fd);
    if (stopping) {
      if (accepted) platform::closeSocket(*accepted);
      result = Error(kServerClosed);
      break;
    }
    if (!accepted) {
      result = accepted.error();
      break;
    }
    startConnection(st, *accepted);
  }
  if (hook) config.shutdown->removeOnDone(hook);

  if (!stopping) {
    // A broken listener: the program is about to end. The connections it has keep being served
    // until then; the I/O threads own the shared state.
    work.release();
    for (auto& t : threads) t.detach();
    return result;
  }

  // Closing down: every connection ends at once, which cancels the running handlers.
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(st->mu);
    for (auto& [id, weak] : st->connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->abort();
  live.clear();
  // The handlers end soon (their contexts are cancelled, their writes fail); while they do, the
  // I/O threads still run what their last writes posted.
  st->handlerPool.waitIdle();
  work.reset();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace tw::http
