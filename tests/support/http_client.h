// A small HTTP/1.1 client over raw sockets, so that tests can send exactly the bytes they mean
// (malformed requests, repeated headers, absolute targets) and read answers as they stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace twtest {

struct HttpResponse {
  int status = 0;  // 0 when no answer arrived
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  // First value of a header (name without regard to case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

// A blocking TCP socket connected to 127.0.0.1:port (close-on-exec), or -1 when nothing
// accepted the connection.
int connectLoopback(int port);

// One connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one whole response (Content-Length, chunked, or until close).
  HttpResponse readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads the status line and headers only; the body then comes through readBodyLine.
  HttpResponse readHead(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next body line of a chunked or close-delimited body, without its "\n"; nullopt at end
  // of the body or on timeout.
  std::optional<std::string> readBodyLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the server has closed the connection (reads end of input) within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  // From now on send() gives up (returns false) when the peer takes nothing for this long.
  void setSendTimeout(std::chrono::milliseconds limit);
  void shutdownWrite();
  void close();
  // Closes with a TCP reset instead of an orderly close.
  void reset();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> readExact(std::size_t n,
                                       std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool headChunked_ = false;
  std::optional<std::size_t> chunkLeft_;
  bool bodyDone_ = false;
};

// Sends one request built from its parts and reads the answer on a fresh connection.
// Host defaults to "127.0.0.1:<port>"; pass extra headers in order.
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "", bool addHost = true);

// Sends raw bytes on a fresh connection and returns the first answer.
HttpResponse rawRequest(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace twtest
