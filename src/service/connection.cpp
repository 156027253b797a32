// One connection is one coroutine on its own strand (serveRequests) and, while a threaded
// handler's answer goes out, a second one that keeps reading (watch), so that a client that goes
// away cancels its request's context. Inline handlers run on the strand itself. Requests are read
// by request_parser.h and checked by request_head.h; every answer is framed by response_writer.h
// and leaves through this connection's ByteSink side.
//
// A connection's life, as its Phase:
//
//   waiting -> reading -> answering -> waiting -> reading ...   kept alive
//   reading -> answering (the server's refusal) -> lingering     then closed
//   answering -> lingering                                       the connection closes after it
//   waiting or reading -> closed                                 the client ends or goes, or the
//                                                                header's time runs out
//   any -> closed                                                abort(): the server stops
//
// The Socket state says what the socket can still do and only ever moves on (open, input ended,
// failed, closed); it is the one state the handler's thread reads. The Watch state says what the
// background read is doing. closeAfter_ is the one decision taken along the way: the connection
// closes once the answer has left.
#include "service/connection.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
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
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "service/request_head.h"
#include "service/request_parser.h"
#include "service/response_writer.h"

namespace tw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Completion token for operations whose errors are values, not exceptions. The results are taken
// apart with std::get: g++ 12 miscompiles a structured binding of a co_await result when the same
// scope awaits again (the program hits a trap instruction).
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a closing connection keeps reading (and dropping) what the client still sends after
// the last answer, so that closing with unread input does not reset the connection before the
// client has read that answer.
constexpr auto kLingerTime = 500ms;
// The most bytes an answer keeps queued and under way; a streaming handler waits beyond it.
constexpr std::size_t kOutgoingLimit = 256 * 1024;
// How many queued pieces in a row the write-behind sends straight from the strand.
constexpr int kDirectRounds = 64;

class Connection;

}  // namespace

struct Connections::Shared {
  Shared(const Router& r, HandlerPool& p, ServerConfig c)
      : routes(r), pool(p), config(std::move(c)) {}

  const Router& routes;
  HandlerPool& pool;
  const ServerConfig config;
  asio::io_context ioc;

  std::mutex mu;  // guards what follows
  bool closing = false;
  std::uint64_t lastId = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> live;

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    live.erase(id);
  }
};

namespace {

// One request as read, ready for its answer.
struct Exchange {
  Request request;
  unsigned version = 11;
  bool serverOptions = false;  // "OPTIONS *", answered without the handler
  bool bodyCut = false;        // the body went past the limit; the rest of it stays unread
};

// One accepted connection. Every member is used on the connection's strand only, except those
// of the ByteSink side, which the handler's thread calls, and abort().
class Connection final : public ByteSink, public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase {
    waiting,    // no request begun: the next one's first byte is awaited
    reading,    // a request's header or body is being read; nothing of its answer has gone
    answering,  // an answer goes out: the server's own, or a handler's from its own thread
    lingering,  // the last answer has left and sending is shut down; input is read and dropped
  };
  // What the socket can still do; it only ever moves down this list. Changed on the strand
  // under socketMu_, read by the handler's thread under it too.
  enum class Socket {
    open,
    inputEnded,  // the client has sent its last byte; it may still read
    failed,      // a read or a write failed: nothing more reaches the client
    closed,      // closed by this side (the end of the connection, or abort())
  };
  // The background read that runs while an answer goes out, then waits for the next request's
  // first bytes, or drains while lingering.
  enum class Watch { off, on, stopping };

  using Strand = asio::strand<asio::io_context::executor_type>;

  // socket runs on strand.
  Connection(tcp::socket socket, Strand strand, std::shared_ptr<Connections::Shared> shared)
      : shared_(std::move(shared)),
        strand_(std::move(strand)),
        stream_(std::move(socket)),
        buf_(bufferLimit()),
        wake_(stream_.get_executor()),
        start_(Clock::now()),
        native_(static_cast<platform::SocketHandle>(stream_.socket().native_handle())) {
    wake_.expires_at(Clock::time_point::max());
  }
  ~Connection() override {
    if (id_) shared_->remove(id_);
  }

  void setId(std::uint64_t id) { id_ = id; }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    bool faulted = false;
    try {
      co_await self->serveRequests();
    } catch (...) {
      faulted = true;
    }
    // A fault of ours while a request was being read still gets that request an answer.
    if (faulted && self->phase_ == Phase::reading && self->usable()) {
      try {
        co_await self->refuse(500, "internal server error");
      } catch (...) {
      }
    }
    self->closeStream();
  }

  // ByteSink, the handler's thread: queues bytes for the write-behind (see writeQueued) and
  // returns; blocks only while the outgoing buffer is full, until a write has made room or the
  // socket has failed. A piece is always let in when nothing waits before it, so one larger
  // than the bound still goes.
  bool send(std::string_view bytes) override {
    std::unique_lock lock(socketMu_);
    roomCv_.wait(lock, [&] {
      return socket_ >= Socket::failed || queued_.empty() ||
             queued_.size() + writing_ + bytes.size() <= kOutgoingLimit;
    });
    if (socket_ >= Socket::failed) return false;
    queued_ += bytes;
    startWrite(lock);
    return true;
  }

  // ByteSink, the handler's thread: until everything queued has been handed to the socket.
  bool drain() override {
    std::unique_lock lock(socketMu_);
    roomCv_.wait(lock, [&] { return socket_ >= Socket::failed || !writeActive_; });
    return socket_ < Socket::failed;
  }

  // ByteSink, any thread, once the answer is complete: queues its last bytes (none when bytes
  // is empty) and the answer's end, and returns at once. The connection goes on to the next
  // request only once they and everything before them have left, so only one write is ever
  // outstanding. With nothing queued, what the socket takes at once is sent from the calling
  // thread itself; on the connection's own strand (an inline handler) an answer the socket
  // took whole also ends there, without a round through the I/O queue.
  void finish(std::string bytes, bool closeAfter) override {
    std::unique_lock lock(socketMu_);
    ending_ = true;
    endClose_ = closeAfter;
    if (socket_ >= Socket::failed) bytes.clear();
    if (!writeActive_ && !bytes.empty()) {
      auto n = platform::sendSome(native_, bytes.data(), bytes.size());
      bytes.erase(0, n ? *n : 0);
    }
    queued_ += bytes;
    if (!writeActive_ && queued_.empty() && strand_.running_in_this_thread()) {
      ending_ = false;
      lock.unlock();
      endAnswer(closeAfter);
      return;
    }
    startWrite(lock);
  }

  // ByteSink, any thread; without the lock, as a writer asks before every piece.
  bool failed() const override { return unusable_.load(std::memory_order_acquire); }

  // Any thread: closes the connection at once and cancels the running request.
  void abort() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->requestCtx_) self->requestCtx_->cancel();
      error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->closeStream();
      self->wake_.cancel();
    });
  }

 private:
  // One request after another until the connection ends.
  asio::awaitable<void> serveRequests() {
    for (bool first = true;; first = false) {
      if (closed()) co_return;
      if (!co_await awaitRequest(first)) co_return;
      auto exchange = co_await readRequest();
      if (!exchange) co_return;
      co_await answer(std::move(*exchange));
      if (closed()) co_return;
      if (closeAfter_ || !usable()) {
        co_await closeGracefully();
        co_return;
      }
    }
  }

  // Waiting: until the request's first byte is in; then the header's time runs. False when the
  // connection ended first.
  asio::awaitable<bool> awaitRequest(bool first) {
    const auto limit = shared_->config.headerTimeout;
    if (first) {
      // The first request's header must be in within the limit from the connection's start.
      stream_.expires_at(start_ + limit);
    } else {
      // Between requests there is no limit: wait for the next request's first byte, then count.
      if (buf_.size() == 0) {
        if (socketState() == Socket::inputEnded) co_return false;
        stream_.expires_never();
        auto io = co_await stream_.async_read_some(buf_.prepare(kReadChunk), tuple);
        error_code ec = std::get<0>(io);
        std::size_t n = std::get<1>(io);
        buf_.commit(n);
        if (n == 0 || ec) co_return false;
      }
      stream_.expires_after(limit);
    }
    phase_ = Phase::reading;
    co_return true;
  }

  // Reading: the header, its checks and the body, up to the limit (past it the handler sees the
  // end, the rest stays unread and the connection closes after the answer). Nothing when the
  // connection ended or the request was refused.
  asio::awaitable<std::optional<Exchange>> readRequest() {
    const ServerConfig& cfg = shared_->config;
    RequestParser parser({cfg.headerLimit, cfg.bodyLimit});
    auto step = co_await parse(parser);
    // A timeout or a client that went away gets no answer.
    if (!step) co_return std::nullopt;
    if (*step == RequestParser::Step::tooLarge) {
      co_await refuse(431, "request header too large");
      co_return std::nullopt;
    }
    if (*step != RequestParser::Step::header) {
      co_await refuse(400, "bad request");
      co_return std::nullopt;
    }
    stream_.expires_never();  // from here on nothing is timed: answers may stream for hours

    auto head =
        readRequestHead(parser.method(), parser.target(), parser.version(), parser.headers());
    if (!head) {
      co_await refuse(400, "bad request");
      co_return std::nullopt;
    }
    Exchange out;
    out.request = std::move(head->request);
    out.version = parser.version();
    out.serverOptions = head->serverOptions;
    if (!parser.complete()) {
      if (head->wantsContinue && !co_await writeAll(std::string(kContinue))) co_return std::nullopt;
      step = co_await parse(parser);
      if (!step) co_return std::nullopt;
      if (*step == RequestParser::Step::bodyCut) {
        out.bodyCut = true;
      } else if (*step != RequestParser::Step::done) {
        co_await refuse(400, "bad request");
        co_return std::nullopt;
      }
    }
    out.request.headers = std::move(parser.headers());
    out.request.body = std::move(parser.body());
    closeAfter_ = out.bodyCut || !parser.keepAlive();
    co_return out;
  }

  // Reads until the parser has a step other than "more"; nothing when the connection ended or
  // the header's time ran out.
  asio::awaitable<std::optional<RequestParser::Step>> parse(RequestParser& parser) {
    for (;;) {
      auto data = buf_.data();
      std::size_t used = 0;
      auto step =
          parser.put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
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

  // Answering: the server-wide OPTIONS query here, anything else by the handler.
  asio::awaitable<void> answer(Exchange exchange) {
    phase_ = Phase::answering;
    if (exchange.serverOptions) {
      WireWriter(shared_from_this(), Framing{exchange.version, false, closeAfter_}).finish();
      co_await answered();
      co_return;
    }
    co_await runHandler(std::move(exchange));
  }

  // The route table answers on this strand what never blocks (an inline route, a redirect, the
  // guard's refusals); a threaded route's handler runs on a thread of the pool and queues its
  // answer on this connection's ByteSink side, while the watch notices a client that leaves
  // (after a cut-off body it does not run: the rest of the body is never read).
  asio::awaitable<void> runHandler(Exchange exchange) {
    if (closed()) co_return;
    const bool head = exchange.request.method == "HEAD";
    auto writer = std::make_shared<WireWriter>(shared_from_this(),
                                               Framing{exchange.version, head, closeAfter_});
    // An inline handler never waits, so it needs no context of its own: the base one ends only
    // when the server stops.
    exchange.request.ctx = shared_->config.base;
    const Handler* threaded = nullptr;
    try {
      threaded = shared_->routes.dispatch(*writer, exchange.request);
    } catch (...) {
      writer->fail();
    }
    if (!threaded) {
      writer->finish();
      co_await answered();
    } else {
      co_await runThreaded(*threaded, std::move(writer), std::move(exchange));
    }
    if (closeAfter_) co_return;
    // Keeping the connection. With the next request already in, the watch stops at once (no
    // write is outstanding now, so cancelling the socket's operations touches only its read);
    // otherwise it goes on waiting for the next request's first bytes, without a time limit.
    if (watch_ == Watch::on && buf_.size() > 0) {
      watch_ = Watch::stopping;
      error_code ec;
      stream_.socket().cancel(ec);
    }
    while (watch_ != Watch::off && !closed()) co_await waitWake();
  }

  asio::awaitable<void> runThreaded(const Handler& handler, std::shared_ptr<WireWriter> writer,
                                    Exchange exchange) {
    auto ctx = Context::withCancel(shared_->config.base);
    exchange.request.ctx = ctx;
    requestCtx_ = ctx;
    if (!exchange.bodyCut) startWatch(ctx);

    Status started =
        shared_->pool.run([&handler, writer, ctx, req = std::move(exchange.request)]() mutable {
          try {
            handler(*writer, req);
          } catch (...) {
            writer->fail();
          }
          writer->finish();
          ctx->cancel();
        });
    if (!started) {
      // No thread for the handler (the process at its limit): the client still gets an answer.
      ctx->cancel();
      WireWriter busy(shared_from_this(), Framing{exchange.version, false, true});
      writeError(busy, 503, "server busy");
      busy.finish();
    }
    co_await answered();
    requestCtx_.reset();
  }

  // Until the answer's last bytes have left (ByteSink::finish was called and its write is done).
  asio::awaitable<void> answered() {
    while (phase_ == Phase::answering) co_await waitWake();
  }

  // The server's own plain answer to a request it will not serve, then the close.
  asio::awaitable<void> refuse(int code, std::string message) {
    phase_ = Phase::answering;
    stream_.expires_never();
    closeAfter_ = true;
    WireWriter w(shared_from_this(), Framing{11, false, true});
    writeError(w, code, message);
    w.finish();
    co_await answered();
    if (usable()) co_await closeGracefully();
  }

  // Lingering: sending is shut down, and what the client still sends is read and dropped until
  // it closes its side or the linger time has passed.
  asio::awaitable<void> closeGracefully() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::lingering;
    if (watch_ == Watch::off && socketState() == Socket::open) startWatch(nullptr);
    const auto deadline = Clock::now() + kLingerTime;
    while (watch_ != Watch::off && !closed() && Clock::now() < deadline)
      co_await waitWake(deadline);
    closeStream();
  }

  void startWatch(Context::Ptr ctx) {
    watch_ = Watch::on;
    asio::co_spawn(stream_.get_executor(), watch(shared_from_this(), std::move(ctx)),
                   asio::detached);
  }

  // The background read. While an answer goes out it keeps what a pipelining client sends for
  // the next request (beyond what the buffer holds, the connection closes after the answer) and
  // cancels ctx when the client ends its side or goes; once the answer has left on a kept
  // connection, it ends with the next request's first bytes; while lingering it drops them.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self, Context::Ptr ctx) {
    std::vector<char> tmp(kReadChunk);
    for (;;) {
      auto io = co_await self->stream_.async_read_some(asio::buffer(tmp), tuple);
      error_code ec = std::get<0>(io);
      std::size_t n = std::get<1>(io);
      if (n > 0 && self->phase_ != Phase::lingering) {
        if (!self->closeAfter_ && self->buf_.size() + n <= self->bufferLimit()) {
          asio::buffer_copy(self->buf_.prepare(n), asio::buffer(tmp.data(), n));
          self->buf_.commit(n);
        } else {
          self->closeAfter_ = true;
        }
      }
      if (ec && self->watch_ == Watch::stopping && ec == asio::error::operation_aborted) break;
      if (ec) {
        self->raise(ec == asio::error::eof ? Socket::inputEnded : Socket::failed);
        if (ctx) ctx->cancel();
        break;
      }
      if (self->phase_ == Phase::waiting && !self->closeAfter_) break;
    }
    self->watch_ = Watch::off;
    self->wake_.cancel();
  }

  asio::awaitable<bool> writeAll(std::string bytes) {
    auto io = co_await asio::async_write(stream_, asio::buffer(bytes), tuple);
    error_code ec = std::get<0>(io);
    if (ec) raise(Socket::failed);
    co_return !ec;
  }

  // Waits until wake_ is cancelled or the deadline passes. Callers check their condition first
  // and again afterwards; everything that changes it runs on the strand and cancels wake_.
  asio::awaitable<void> waitWake(Clock::time_point deadline = Clock::time_point::max()) {
    wake_.expires_at(deadline);
    co_await wake_.async_wait(tuple);
  }

  // Under socketMu_: hands what is queued to the strand unless a write is under way already
  // (that one takes it when it completes). Unlocks.
  void startWrite(std::unique_lock<std::mutex>& lock) {
    if (writeActive_) return;
    writeActive_ = true;
    lock.unlock();
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->writeQueued(); });
  }

  // Strand: the write-behind. Takes everything queued so far into one write; when it completes,
  // what was queued meanwhile goes in the next one at once. Nothing waits for more bytes. Once
  // the queue is empty after finish(), the answer ends. A failed write ends the request's
  // context, as a client that goes does, and wakes a handler that waits for room.
  void writeQueued() {
    for (int round = 0;; ++round) {
      std::unique_lock lock(socketMu_);
      if (socket_ >= Socket::failed) queued_.clear();
      if (queued_.empty()) {
        writeActive_ = false;
        writing_ = 0;
        if (ending_) releaseBuffers();
        const bool end = ending_;
        ending_ = false;
        roomCv_.notify_all();
        lock.unlock();
        if (end) endAnswer(endClose_);
        return;
      }
      outgoing_.swap(queued_);
      queued_.clear();
      writing_ = outgoing_.size();
      roomCv_.notify_all();
      lock.unlock();
      // What the socket takes at once is sent from here, without a round through the I/O queue
      // for each piece; only what it cannot take yet waits in async_write. A failing send here
      // leaves the verdict to async_write with the same bytes. After a few rounds the strand
      // lets its other work in.
      auto n = platform::sendSome(native_, outgoing_.data(), outgoing_.size());
      const std::size_t sent = n ? *n : 0;
      if (sent == outgoing_.size() && round < kDirectRounds) continue;
      asio::async_write(stream_, asio::buffer(outgoing_.data() + sent, outgoing_.size() - sent),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) {
                            self->raise(Socket::failed);
                            if (self->requestCtx_) self->requestCtx_->cancel();
                          }
                          self->writeQueued();
                        });
      return;
    }
  }

  // Strand, under socketMu_, once an answer has left: a long stream's buffers are not kept for
  // the connection's later answers.
  void releaseBuffers() {
    constexpr std::size_t kKeep = 16 * 1024;
    if (queued_.capacity() > kKeep) std::string().swap(queued_);
    if (outgoing_.capacity() > kKeep) std::string().swap(outgoing_);
  }

  // Strand: the answer's last bytes have left (or can no longer).
  void endAnswer(bool closeAfter) {
    closeAfter_ = closeAfter_ || closeAfter;
    phase_ = Phase::waiting;
    wake_.cancel();
  }

  Socket socketState() const {
    std::lock_guard lock(socketMu_);
    return socket_;
  }
  // Whether what is sent can still reach the client.
  bool usable() const { return socketState() < Socket::failed; }
  bool closed() const { return socketState() == Socket::closed; }
  // Strand: moves the socket state on to s (never back).
  void raise(Socket s) {
    std::lock_guard lock(socketMu_);
    socket_ = std::max(socket_, s);
    if (socket_ >= Socket::failed) unusable_.store(true, std::memory_order_release);
    roomCv_.notify_all();
  }
  // Strand: closes the socket. Under socketMu_, so that a handler's thread never sends on a
  // closed handle (or on a new socket that got the same one).
  void closeStream() {
    std::lock_guard lock(socketMu_);
    socket_ = Socket::closed;
    unusable_.store(true, std::memory_order_release);
    roomCv_.notify_all();
    error_code ec;
    stream_.socket().close(ec);
    stream_.close();
  }

  // The most received bytes the connection holds: a whole header and one read more.
  std::size_t bufferLimit() const { return shared_->config.headerLimit + 64 * 1024; }

  // First, so that it goes last: the io_context it holds must outlive the socket and timer.
  std::shared_ptr<Connections::Shared> shared_;
  const Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;  // received bytes not yet parsed
  asio::steady_timer wake_;
  std::uint64_t id_ = 0;
  const Clock::time_point start_;
  const platform::SocketHandle native_;

  Phase phase_ = Phase::waiting;
  Watch watch_ = Watch::off;
  bool closeAfter_ = false;  // the connection closes once the current answer has left
  Context::Ptr requestCtx_;  // the running request's, for abort()

  // Held for socket_ and the outgoing queue, while a handler's thread sends, and to close.
  mutable std::mutex socketMu_;
  std::condition_variable roomCv_;  // a write took the queue, or the socket failed or closed
  Socket socket_ = Socket::open;
  std::atomic<bool> unusable_{false};  // socket_ has reached failed: read without the lock
  std::string queued_;                 // handed over, not yet taken by a write
  std::size_t writing_ = 0;            // the size of the write under way
  bool writeActive_ = false;           // a write is under way or posted; it takes what is queued
  bool ending_ = false;                // finish() came: the answer ends once the queue is out
  bool endClose_ = false;              // and then the connection closes
  std::string outgoing_;               // strand: the bytes of the write under way
};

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
  work_ = std::make_shared<WorkGuard>(shared_->ioc.get_executor());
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
  auto conn = std::make_shared<Connection>(std::move(s), strand, shared_);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closing) return;  // conn closes its socket as it goes
    conn->setId(++shared_->lastId);
    shared_->live.emplace(shared_->lastId, conn);
  }
  asio::co_spawn(strand, Connection::run(conn), asio::detached);
}

void Connections::closeAll() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
    for (auto& [id, weak] : shared_->live)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->abort();
}

void Connections::join() {
  work_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace tw::http
