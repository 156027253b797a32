// One accepted connection: a session that reads requests with Beast's parser, answers them in
// turn and writes every answer's bytes. connection.cpp builds sessions and owns their
// io_context; nothing else includes this header.
//
// A session's life: it waits for a request's first byte (the first request's header must be in
// within the header time from the connection's start, a later one's from its first byte, with
// no limit between requests), reads the header and the body, hands the request to the route
// table, and waits for the answer's end while it reads ahead. A refusal, a cut-off body or a
// "close" answer end the connection after the answer: sending is shut down and what the client
// still sends is read and dropped for a moment, so that the client sees the answer rather than
// a reset.
//
// Threads and locks:
// - Everything of a session runs on its strand (the session's coroutine, its writes and their
//   completions, abort()), except the ByteSink side (send, drain, finish, failed), which the
//   handler's thread calls. A handler thread never touches the socket: it queues bytes and the
//   strand writes them.
// - mu_ guards the outgoing queue (queued_, writing_, writeActive_, ending_, endClose_) and the
//   socket's state (state_). It is held briefly to queue or take bytes and to close; never
//   across a read, a write or a handler. A writer waiting for room waits on room_, not holding
//   it. No other lock is taken under it.
// - One write is outstanding at a time: the strand takes everything queued into one write (what
//   the non-blocking socket takes at once there and then, the rest through async_write) and,
//   when it completes, what was queued meanwhile into the next.
// - At most one read is outstanding: the session's coroutine reads the next request, and while
//   an answer goes out it reads ahead (the next pipelined request's bytes, or the client's
//   leaving, which cancels the request's context).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "service/connection.h"
#include "service/request_reader.h"
#include "service/response_writer.h"

namespace tw::http {

struct Connections::Shared {
  Shared(const Router& r, HandlerPool& p, ServerConfig c)
      : routes(r), pool(p), config(std::move(c)) {}

  const Router& routes;
  HandlerPool& pool;
  const ServerConfig config;
  boost::asio::io_context ioc;

  Mutex mu;
  bool closing GUARDED_BY(mu) = false;
  std::uint64_t lastId GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, std::weak_ptr<class Session>> live GUARDED_BY(mu);

  void remove(std::uint64_t id) EXCLUDES(mu) {
    MutexLock lock(mu);
    live.erase(id);
  }
};

class Session final : public ByteSink, public std::enable_shared_from_this<Session> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Clock = std::chrono::steady_clock;

  Session(boost::asio::ip::tcp::socket socket, Strand strand,
          std::shared_ptr<Connections::Shared> shared);
  ~Session() override;

  void setId(std::uint64_t id) { id_ = id; }
  // The session's coroutine, spawned on its strand.
  static boost::asio::awaitable<void> run(std::shared_ptr<Session> self);
  // Any thread: closes the connection at once and cancels the running request.
  void abort();

  // ByteSink, the handler's thread (or the strand for an inline answer).
  bool send(std::string_view bytes) override;
  bool drain() override;
  void finish(std::string bytes, bool closeAfter) override;
  bool failed() const override { return unusable_.load(std::memory_order_acquire); }

 private:
  // What the socket can still do; it only ever moves down this list.
  enum class State { open, inputEnded, failed, closed };
  // One request as read, ready for its answer.
  struct Exchange {
    Request request;
    unsigned version = 11;
    bool serverOptions = false;  // "OPTIONS *", answered without the handler
    bool bodyCut = false;        // the body went past the limit; the rest of it stays unread
  };

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<bool> awaitRequest(bool first);
  boost::asio::awaitable<std::optional<Exchange>> readRequest();
  boost::asio::awaitable<std::optional<RequestReader::Step>> parse(RequestReader& reader);
  boost::asio::awaitable<void> answer(Exchange exchange);
  boost::asio::awaitable<void> awaitAnswer(bool readAhead);
  boost::asio::awaitable<void> refuse(int code, std::string message);
  boost::asio::awaitable<void> linger();
  boost::asio::awaitable<void> waitWake();

  bool hasRoom(std::size_t bytes) const REQUIRES(mu_);
  // True when the caller is to start a write for what is queued; false when a write is under
  // way already (that one takes it when it completes).
  bool claimWrite() REQUIRES(mu_) { return !std::exchange(writeActive_, true); }
  void startWrite();
  void writeQueued() EXCLUDES(mu_);
  void endAnswer(bool closeAfter);
  State state() const EXCLUDES(mu_);
  bool usable() const { return state() < State::failed; }
  bool closed() const { return state() == State::closed; }
  void raise(State s) EXCLUDES(mu_);
  void closeStream() EXCLUDES(mu_);
  std::size_t bufferLimit() const { return shared_->config.headerLimit + 64 * 1024; }
  // What the receive buffer may still take.
  std::size_t bufferRoom() const { return bufferLimit() - std::min(bufferLimit(), buf_.size()); }

  // First, so that it goes last: the io_context it holds must outlive the socket and timer.
  std::shared_ptr<Connections::Shared> shared_;
  const Strand strand_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;  // received bytes not yet parsed
  boost::asio::steady_timer wake_;
  std::uint64_t id_ = 0;
  const Clock::time_point start_;

  // Strand only.
  bool answering_ = false;   // an answer goes out; endAnswer() clears it
  bool reading_ = false;     // a read ahead is outstanding
  bool closeAfter_ = false;  // the connection closes once the current answer has left
  Context::Ptr requestCtx_;  // the running request's, for abort() and a failed write
  std::string outgoing_;     // the bytes of the write under way

  mutable Mutex mu_;
  CondVar room_;  // a write took the queue, or the socket failed or closed
  State state_ GUARDED_BY(mu_) = State::open;
  std::atomic<bool> unusable_{false};        // state_ has reached failed: read without the lock
  std::string queued_ GUARDED_BY(mu_);       // handed over, not yet taken by a write
  std::size_t writing_ GUARDED_BY(mu_) = 0;  // the size of the write under way
  // A write is under way or posted; it takes what is queued.
  bool writeActive_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;    // finish() came: the answer ends once the queue is out
  bool endClose_ GUARDED_BY(mu_) = false;  // and then the connection closes
};

}  // namespace tw::http
