// The one writer of every answer the server sends: a handler's, whole or streamed, and the
// server's own (refusals, "server busy", the server-wide OPTIONS answer). It frames the answer
// with Beast's serializer (a whole answer as one message with its Content-Length, a stream as
// a chunked header and Beast's chunks) and hands the bytes to the connection's send side. One
// writer per answer; a mutex keeps it whole if a handler shares it with helper threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "service/http.h"

namespace tw::http {

// The send side of a connection, as a writer sees it. Thread-safe.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Queues bytes behind those queued before and returns; they go out as soon as the socket
  // takes them, everything queued by then in one send. Blocks only while the outgoing buffer is
  // full. False when the connection has failed or closed.
  virtual bool send(std::string_view bytes) = 0;
  // Waits until everything queued has been handed to the socket. False when the connection has
  // failed or closed.
  virtual bool drain() = 0;
  // Hands over the answer's last bytes (none when empty) and returns at once. Once they and
  // everything queued before have left, the connection goes on to the next request, or closes when
  // closeAfter is set.
  virtual void finish(std::string bytes, bool closeAfter) = 0;
  // True once nothing sent can reach the client any more.
  virtual bool failed() const = 0;
};

// What framing an answer takes from its request and its connection.
struct Framing {
  unsigned version = 11;     // of the request: 10 or 11
  bool headRequest = false;  // the answer carries no body, only the fields that a body would get
  bool closeAfter = false;   // the connection closes after this answer
};

// A response writer on a connection. An answer never flushed before finish() goes out whole
// with a Content-Length; after a flush the body goes in chunks (HTTP/1.1) or until the
// connection closes (HTTP/1.0). The handler's own Content-Length, Transfer-Encoding and
// Connection fields are replaced by the writer's; a Connection field naming "close" closes the
// connection after the answer.
class WireWriter final : public ResponseWriter {
 public:
  WireWriter(std::shared_ptr<ByteSink> sink, Framing framing);

  Headers& header() override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  bool drain() override;

  // Once the answer is complete (the handler has returned): hands what is left, ending the body,
  // to the sink together with the end of the answer. Once only.
  void finish();
  // After the handler threw: a plain 500 when nothing was sent yet, else the answer is cut off
  // (no end of the body, and the connection closes).
  void fail();

 private:
  int code() const;
  bool bodyAllowed() const;
  template <class Body>
  void fill(boost::beast::http::response<Body>& msg, bool streaming);
  std::string streamHead();  // the header of a streamed answer
  std::string whole();       // the whole answer, with its Content-Length
  void appendPending(std::string& out);

  std::shared_ptr<ByteSink> sink_;
  Framing framing_;
  std::mutex mu_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;        // body bytes written and not yet sent
  std::string out_;            // what a flush hands over, kept for the next one
  std::size_t bodyCount_ = 0;  // body bytes written in all (those a HEAD answer leaves out too)
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

// The interim answer to a request that waits for it before it sends its body.
std::string continueAnswer();

}  // namespace tw::http
