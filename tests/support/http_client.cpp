/*
 * Speaks HTTP/1.1 over a loopback socket and buffers received bytes between calls. Bytes enter
 * through fill, which appends to buf_; the readers take from its front, so what arrives early
 * waits for the next call. A caller uses either readResponse for a whole answer, or readHead and
 * then repeated readBodyLine calls, which rely on the chunk state that readHead resets. eof_ tells
 * an ended connection from a timeout, since fill returns false for both. httpRequest and
 * rawRequest wrap this in one connection per request.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/text.h"

namespace twtest {
namespace {

std::string lower(const std::string& s) { return tw::asciiLower(s); }

// A passed deadline gives 0 and not a negative number, which poll would take as waiting forever.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpConnection::HttpConnection(int port) : fd_(connectLoopback(port)) {}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void HttpConnection::setSendTimeout(std::chrono::milliseconds limit) {
  if (fd_ < 0) return;
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 microseconds; tv_usec has to stay below a million.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void HttpConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would by default kill the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A receive error ends the input just as an orderly close does, so eof_ is set after a reset
  // too.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// A line counts once its CRLF is in; on timeout the partial line stays in buf_ for a later call.
std::optional<std::string> HttpConnection::readLine(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> HttpConnection::readExact(
    std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n)
    if (!fill(deadline)) return std::nullopt;
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

HttpResponse HttpConnection::readHead(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpResponse r;
  auto status = readLine(deadline);
  if (!status) return r;
  r.statusLine = *status;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12; a shorter line leaves
  // status at 0.
  if (status->size() >= 12) r.status = std::atoi(status->c_str() + 9);
  while (auto line = readLine(deadline)) {
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line->substr(0, colon), value);
  }
  auto te = r.header("Transfer-Encoding");
  r.chunked = te && lower(*te).find("chunked") != std::string::npos;
  headChunked_ = r.chunked;
  chunkLeft_.reset();
  bodyDone_ = false;
  return r;
}

// Takes one byte at a time, so a line may span chunks: "ab" and "c\n" give the line abc. The bytes
// left in the current chunk are kept in chunkLeft_ and carry over to the next call.
std::optional<std::string> HttpConnection::readBodyLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    if (bodyDone_) return std::nullopt;
    if (headChunked_) {
      if (!chunkLeft_ || *chunkLeft_ == 0) {
        // Before the first chunk chunkLeft_ is unset, and there is no earlier chunk whose closing
        // CRLF must be read.
        if (chunkLeft_) {
          if (!readLine(deadline)) return std::nullopt;  // CRLF after a chunk
        }
        auto size = readLine(deadline);
        if (!size) return std::nullopt;
        // The size is hexadecimal, and parsing stops at a chunk extension: "1a;x" gives 26.
        chunkLeft_ = std::stoul(*size, nullptr, 16);
        if (*chunkLeft_ == 0) {
          readLine(deadline);
          bodyDone_ = true;
          // A last line without a newline is still returned; the next call then sees bodyDone_ and
          // ends.
          return line.empty() ? std::nullopt : std::optional<std::string>(line);
        }
      }
      while (*chunkLeft_ > 0) {
        if (buf_.empty() && !fill(deadline)) return std::nullopt;
        char c = buf_.front();
        buf_.erase(0, 1);
        --*chunkLeft_;
        if (c == '\n') return line;
        line += c;
      }
    } else {
      if (buf_.empty() && !fill(deadline)) {
        if (eof_) bodyDone_ = true;
        return (eof_ && !line.empty()) ? std::optional<std::string>(line) : std::nullopt;
      }
      char c = buf_.front();
      buf_.erase(0, 1);
      if (c == '\n') return line;
      line += c;
    }
  }
}

HttpResponse HttpConnection::readResponse(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpResponse r = readHead(timeout);
  if (r.status == 0) return r;
  // These answers have no body; without this check, one lacking a length would be read until close
  // or timeout.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  if (r.chunked) {
    for (;;) {
      auto size = readLine(deadline);
      if (!size) break;
      std::size_t n = std::stoul(*size, nullptr, 16);
      if (n == 0) {
        while (auto trailer = readLine(deadline))
          if (trailer->empty()) break;
        break;
      }
      auto chunk = readExact(n, deadline);
      if (!chunk) break;
      r.body += *chunk;
      readLine(deadline);
    }
  } else if (auto len = r.header("Content-Length")) {
    if (auto body = readExact(std::stoul(*len), deadline)) r.body = *body;
  } else {
    // With neither length nor chunks, the body is whatever arrives before the close or the
    // deadline.
    while (fill(deadline)) {
    }
    r.body = buf_;
    buf_.clear();
  }
  return r;
}

bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Data that still arrives is buffered and the wait goes on; a failed fill without eof_ means
    // that time ran out or there is no socket.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, bool addHost) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (addHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still announces a Content-Length of 0.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return rawRequest(port, req);
}

HttpResponse rawRequest(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  HttpConnection c(port);
  if (!c.connected()) return {};
  // The answer is read even when send fails, since a server may reply before taking the whole
  // request.
  c.send(bytes);
  return c.readResponse(timeout);
}

}  // namespace twtest
