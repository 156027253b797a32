#include "service/session.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/request_head.h"

namespace tw::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Step = RequestReader::Step;
using namespace std::chrono_literals;

namespace {

// Completion token for operations whose errors are values, not exceptions. The results are taken
// apart with std::get: g++ 12 miscompiles a structured binding of a co_await result when the same
// scope awaits again (the program hits a trap instruction).
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kLingerTime = 500ms;
// The most bytes an answer keeps queued and under way; a streaming handler waits beyond it.
constexpr std::size_t kOutgoingLimit = 256 * 1024;
// How many queued pieces in a row the strand writes without waiting.
constexpr int kDirectRounds = 64;

}  // namespace

Session::Session(tcp::socket socket, Strand strand, std::shared_ptr<Connections::Shared> shared)
    : shared_(std::move(shared)),
      strand_(std::move(strand)),
      stream_(std::move(socket)),
      buf_(bufferLimit()),
      wake_(stream_.get_executor()),
      start_(Clock::now()) {
  error_code ec;
  stream_.socket().non_blocking(true, ec);  // the strand's direct writes never block
}

Session::~Session() {
  if (id_) shared_->remove(id_);
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
  try {
    co_await self->serve();
  } catch (...) {
  }
  self->closeStream();
}

asio::awaitable<void> Session::serve() {
  for (bool first = true;; first = false) {
    if (closed() || !co_await awaitRequest(first)) co_return;
    auto exchange = co_await readRequest();
    if (!exchange) co_return;
    co_await answer(std::move(*exchange));
    if (closed()) co_return;
    if (closeAfter_ || !usable()) co_return co_await linger();
  }
}

asio::awaitable<bool> Session::awaitRequest(bool first) {
  const auto limit = shared_->config.headerTimeout;
  if (first) {
    stream_.expires_at(start_ + limit);
    co_return true;
  }
  // A read ahead may have left the next request's first bytes in the buffer already.
  if (buf_.size() == 0) {
    if (state() == State::inputEnded) co_return false;
    stream_.expires_never();
    auto io = co_await stream_.async_read_some(buf_.prepare(kReadChunk), tuple);
    buf_.commit(std::get<1>(io));
    if (std::get<0>(io)) co_return false;
  }
  stream_.expires_after(limit);
  co_return true;
}

asio::awaitable<std::optional<Session::Exchange>> Session::readRequest() {
  const ServerConfig& cfg = shared_->config;
  RequestReader reader({cfg.headerLimit, cfg.bodyLimit});
  auto step = co_await parse(reader);
  // A timeout or a client that went away gets no answer.
  if (!step) co_return std::nullopt;
  if (*step == Step::tooLarge) {
    co_await refuse(431, "request header too large");
    co_return std::nullopt;
  }
  if (*step != Step::header) {
    co_await refuse(400, "bad request");
    co_return std::nullopt;
  }
  stream_.expires_never();  // from here on nothing is timed: answers may stream for hours

  auto head = readRequestHead(reader.method(), reader.target(), reader.version(), reader.headers());
  if (!head) {
    co_await refuse(400, "bad request");
    co_return std::nullopt;
  }
  Exchange out;
  out.request = std::move(head->request);
  out.version = reader.version();
  out.serverOptions = head->serverOptions;
  if (!reader.complete()) {
    if (head->wantsContinue) {
      const std::string interim = continueAnswer();
      auto io = co_await asio::async_write(stream_, asio::buffer(interim), tuple);
      if (std::get<0>(io)) {
        raise(State::failed);
        co_return std::nullopt;
      }
    }
    step = co_await parse(reader);
    if (!step) co_return std::nullopt;
    if (*step == Step::bodyCut) {
      out.bodyCut = true;
    } else if (*step != Step::done) {
      co_await refuse(400, "bad request");
      co_return std::nullopt;
    }
  }
  out.request.headers = std::move(reader.headers());
  out.request.body = std::move(reader.body());
  closeAfter_ = out.bodyCut || !reader.keepAlive();
  co_return out;
}

asio::awaitable<std::optional<Step>> Session::parse(RequestReader& reader) {
  for (;;) {
    auto data = buf_.data();
    std::size_t used = 0;
    auto step =
        reader.put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
    buf_.consume(used);
    if (step != Step::more) co_return step;
    const std::size_t room = bufferRoom();
    if (room == 0) co_return Step::bad;
    auto io = co_await stream_.async_read_some(buf_.prepare(std::min(room, kReadChunk)), tuple);
    buf_.commit(std::get<1>(io));
    if (std::get<0>(io)) co_return std::nullopt;
  }
}

// The route table answers on this strand what never blocks (an inline route, a redirect, the
// guard's refusals); a threaded route's handler runs on a thread of the pool and queues its
// answer on this session's ByteSink side.
asio::awaitable<void> Session::answer(Exchange exchange) {
  answering_ = true;
  auto self = shared_from_this();
  if (exchange.serverOptions) {
    WireWriter(self, Framing{exchange.version, false, closeAfter_}).finish();
    co_return co_await awaitAnswer(!exchange.bodyCut);
  }
  const bool head = exchange.request.method == "HEAD";
  auto writer = std::make_shared<WireWriter>(self, Framing{exchange.version, head, closeAfter_});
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
    co_return co_await awaitAnswer(!exchange.bodyCut);
  }
  auto ctx = Context::withCancel(shared_->config.base);
  exchange.request.ctx = ctx;
  requestCtx_ = ctx;
  Status started = shared_->pool.run(
      [handler = threaded, writer, ctx, req = std::move(exchange.request)]() mutable {
        try {
          (*handler)(*writer, req);
        } catch (...) {
          writer->fail();
        }
        writer->finish();
        ctx->cancel();
      });
  if (!started) {
    // No thread for the handler (the process at its limit): the client still gets an answer.
    ctx->cancel();
    WireWriter busy(self, Framing{exchange.version, false, true});
    writeError(busy, 503, "server busy");
    busy.finish();
  }
  co_await awaitAnswer(!exchange.bodyCut);
  requestCtx_.reset();
}

// Until the answer's last bytes have left. Meanwhile the session reads ahead: a pipelining
// client's next request stays in the buffer (beyond what it holds, the connection closes after
// the answer) and a client that ends its side or goes cancels the request's context. After a
// cut-off body nothing is read: the rest of that body is never parsed. When the answer ends
// while a read ahead is outstanding on a kept connection, that read simply waits for the next
// request's first byte.
asio::awaitable<void> Session::awaitAnswer(bool readAhead) {
  std::array<char, 4096> drop;
  while (answering_ || reading_) {
    if (!readAhead || state() != State::open) {
      if (!answering_) break;
      co_await waitWake();
      continue;
    }
    const std::size_t room = bufferRoom();
    const bool keep = !closeAfter_ && room > 0;
    reading_ = true;
    auto io =
        keep ? co_await stream_.async_read_some(buf_.prepare(std::min(room, kReadChunk)), tuple)
             : co_await stream_.async_read_some(asio::buffer(drop), tuple);
    reading_ = false;
    if (keep) buf_.commit(std::get<1>(io));
    if (!keep && std::get<1>(io) > 0) closeAfter_ = true;
    if (const error_code ec = std::get<0>(io)) {
      if (ec == asio::error::operation_aborted && !answering_) break;
      raise(ec == asio::error::eof ? State::inputEnded : State::failed);
      if (requestCtx_) requestCtx_->cancel();
    }
    if (!answering_ && buf_.size() > 0) break;
  }
}

asio::awaitable<void> Session::refuse(int code, std::string message) {
  answering_ = true;
  stream_.expires_never();
  closeAfter_ = true;
  WireWriter w(shared_from_this(), Framing{11, false, true});
  writeError(w, code, message);
  w.finish();
  co_await awaitAnswer(false);
  if (usable()) co_await linger();
}

asio::awaitable<void> Session::linger() {
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  std::array<char, 4096> drop;
  while (state() == State::open) {
    auto io = co_await stream_.async_read_some(asio::buffer(drop), tuple);
    if (std::get<0>(io)) break;
  }
  closeStream();
}

asio::awaitable<void> Session::waitWake() {
  wake_.expires_at(Clock::time_point::max());
  co_await wake_.async_wait(tuple);
}

void Session::abort() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->requestCtx_) self->requestCtx_->cancel();
    error_code ec;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->closeStream();
    self->wake_.cancel();
  });
}

// A piece is always let in when nothing is queued before it, however large.
bool Session::send(std::string_view bytes) {
  MutexLock lock(mu_);
  while (!hasRoom(bytes.size())) room_.wait(mu_);
  if (state_ >= State::failed) return false;
  queued_ += bytes;
  const bool start = claimWrite();
  lock.unlock();
  if (start) startWrite();
  return true;
}

// Whether a piece of that size may be queued now, or the socket can take nothing more.
bool Session::hasRoom(std::size_t bytes) const {
  return state_ >= State::failed || queued_.empty() ||
         queued_.size() + writing_ + bytes <= kOutgoingLimit;
}

bool Session::drain() {
  MutexLock lock(mu_);
  while (state_ < State::failed && writeActive_) room_.wait(mu_);
  return state_ < State::failed;
}

void Session::finish(std::string bytes, bool closeAfter) {
  MutexLock lock(mu_);
  ending_ = true;
  endClose_ = closeAfter;
  if (state_ < State::failed) queued_ += bytes;
  const bool start = claimWrite();
  lock.unlock();
  if (start) startWrite();
}

// Has the strand write what is queued, with the lock released. An inline answer is written from
// the strand it was made on, without a round through the I/O queue; a handler thread's goes to
// the strand.
void Session::startWrite() {
  if (strand_.running_in_this_thread())
    writeQueued();
  else
    asio::post(strand_, [self = shared_from_this()] { self->writeQueued(); });
}

// Strand: takes everything queued so far into one write; when it completes, what was queued
// meanwhile goes in the next one at once. Once the queue is empty after finish(), the answer
// ends. A failed write ends the request's context, as a client that goes does, and wakes a
// handler that waits for room.
void Session::writeQueued() {
  for (int round = 0;; ++round) {
    MutexLock lock(mu_);
    if (state_ >= State::failed) queued_.clear();
    if (queued_.empty()) {
      writeActive_ = false;
      writing_ = 0;
      const bool end = ending_;
      const bool closeAfter = endClose_;
      ending_ = false;
      if (end) {
        // A long stream's buffers are not kept for the connection's later answers.
        constexpr std::size_t kKeep = 16 * 1024;
        if (queued_.capacity() > kKeep) std::string().swap(queued_);
        if (outgoing_.capacity() > kKeep) std::string().swap(outgoing_);
      }
      room_.notifyAll();
      lock.unlock();
      if (end) endAnswer(closeAfter);
      return;
    }
    outgoing_.swap(queued_);
    queued_.clear();
    writing_ = outgoing_.size();
    room_.notifyAll();
    lock.unlock();
    // What the socket takes at once is written here (it does not block), without a round
    // through the I/O queue; what it cannot take yet waits in async_write, as does a failure,
    // which async_write reports with the same bytes. After a few rounds the strand lets its
    // other work in.
    error_code ec;
    const std::size_t sent = stream_.socket().write_some(asio::buffer(outgoing_), ec);
    if (!ec && sent == outgoing_.size() && round < kDirectRounds) continue;
    const std::size_t done = ec ? 0 : sent;
    asio::async_write(stream_, asio::buffer(outgoing_.data() + done, outgoing_.size() - done),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) {
                          self->raise(State::failed);
                          if (self->requestCtx_) self->requestCtx_->cancel();
                        }
                        self->writeQueued();
                      });
    return;
  }
}

// Strand: the answer's last bytes have left (or can no longer). A read ahead outstanding on a
// connection that closes now, or whose next request is in already, is cancelled (no write is
// outstanding, so only the read ends).
void Session::endAnswer(bool closeAfter) {
  closeAfter_ = closeAfter_ || closeAfter;
  answering_ = false;
  if (reading_ && (closeAfter_ || buf_.size() > 0)) {
    error_code ec;
    stream_.socket().cancel(ec);
  }
  wake_.cancel();
}

Session::State Session::state() const {
  MutexLock lock(mu_);
  return state_;
}

void Session::raise(State s) {
  MutexLock lock(mu_);
  state_ = std::max(state_, s);
  if (state_ >= State::failed) unusable_.store(true, std::memory_order_release);
  room_.notifyAll();
}

void Session::closeStream() {
  {
    MutexLock lock(mu_);
    state_ = State::closed;
    unusable_.store(true, std::memory_order_release);
    room_.notifyAll();
  }
  error_code ec;
  stream_.socket().close(ec);
}

}  // namespace tw::http
