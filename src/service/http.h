// What a route handler sees: the parsed request and a response writer. A handler that may block
// runs on a thread of its own, for hours if need be; one that never blocks runs on the I/O
// thread (router.h says which). The writer queues each flushed piece on the connection, whose
// outgoing buffer is bounded, so a slow client slows the handler rather than filling memory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "base/context.h"
#include "base/text.h"

namespace tw::http {

// Header fields in the order received (requests; repeated fields of one name stand together,
// in the order received, where the first of them stood) or set (responses). Names compare
// without regard to ASCII letter case; values compare exactly. A thin face over Beast's own
// field container, which the parser fills and the serializer writes.
class Headers {
 public:
  Headers() = default;
  explicit Headers(boost::beast::http::fields fields) : fields_(std::move(fields)) {}

  // The first value of the named field, or empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Replaces every field of that name with one field holding value, where the first stood.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Name and value of every field, in order.
  std::vector<std::pair<std::string, std::string>> fields() const;

  const boost::beast::http::fields& beast() const { return fields_; }

 private:
  boost::beast::http::fields fields_;
};

struct Request {
  std::string method;   // exactly as sent, e.g. "GET"
  std::string target;   // the request target as sent
  std::string path;     // the path of the target, percent-decoded
  std::string rawPath;  // the path of the target as sent
  std::string query;    // the text after "?", without it
  std::string host;     // authority of an absolute target, else the Host header's value
  Headers headers;
  // The body as far as it was read (the server reads at most its body limit and then reports
  // the end of input).
  std::string body;
  // Ends when the client disconnects, when a send fails, when the handler returns, or when the
  // server's base context ends. An inline handler, which never waits, gets the base context.
  Context::Ptr ctx;
};

// The response side of one request. Headers may be changed until the first write or flush; the
// status goes out with the first write (200 when writeHeader was not called). A response that
// was never flushed before its handler returned is sent with a Content-Length; once flush() has
// been called the body is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts, and only before anything was sent.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. Returns false when the client is gone or the write failed.
  virtual bool write(std::string_view data) = 0;
  // Hands everything written so far to the connection, to go out as soon as the socket takes it,
  // after what was flushed before. Returns once it is queued; blocks only while the
  // connection's outgoing buffer is full. False on failure.
  virtual bool flush() = 0;
  // Waits until everything flushed has been handed to the socket. False on failure.
  virtual bool drain() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Whether the comma-separated field value holds token as one of its elements, without regard to
// case.
bool hasListElement(std::string_view value, std::string_view token);

// The plain-text error answer shared by every route: the two headers, the status, and the
// message with one newline as body. Headers set earlier stay.
void writeError(ResponseWriter& w, int status, std::string_view message);

// Sends compactJson (one JSON value, already encoded) as the whole response: "application/json",
// status 200, the value followed by one newline. A failed write is ignored.
void writeJSON(ResponseWriter& w, std::string_view compactJson);

}  // namespace tw::http
