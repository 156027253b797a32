#include "service/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include <memory>

#include <condition_variable>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using tw::http::Request;
using tw::http::ResponseWriter;
using twtest::Event;
using twtest::HttpConnection;
using twtest::TestServer;
using Clock = std::chrono::steady_clock;

// Answers with what the server made of the request.
void echo(ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write("method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path +
          "\nraw=" + r.rawPath + "\nquery=" + r.query + "\nhost=" + r.host + "\nbody=" + r.body);
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

// Reads raw bytes from a connection until they end with `suffix`, for checking exact framing.
std::string readUntil(int fd, const std::string& suffix, std::chrono::milliseconds limit = 5s) {
  std::string got;
  auto deadline = Clock::now() + limit;
  while (got.size() < suffix.size() ||
         got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    got += c;
  }
  return got;
}

int connectRaw(int port) {
  int fd = twtest::connectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

void sendRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInTurn) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++calls;
    echo(w, r);
  });
  HttpConnection c(server.port());
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.send(get("/one")));
  auto one = c.readResponse(5s);
  EXPECT_EQ(one.status, 200);
  EXPECT_FALSE(one.chunked);
  EXPECT_EQ(one.header("Content-Length"), std::to_string(one.body.size()));
  EXPECT_EQ(one.header("Connection"), std::nullopt);
  EXPECT_NE(one.body.find("path=/one\n"), std::string::npos);

  // A HEAD answer carries the length but no body, so the next answer starts right after it.
  ASSERT_TRUE(c.send("HEAD /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.readHead(5s);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(one.body.size() + 1));  // "method=HEAD"

  ASSERT_TRUE(c.send(get("/two") + get("/three")));
  auto two = c.readResponse(5s);
  auto three = c.readResponse(5s);
  EXPECT_NE(two.body.find("path=/two\n"), std::string::npos) << two.body;
  EXPECT_NE(three.body.find("path=/three\n"), std::string::npos) << three.body;
  EXPECT_EQ(calls.load(), 4);

  // An HTTP/1.0 request without keep-alive is answered, then the connection closes.
  HttpConnection old(server.port());
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  auto r = old.readResponse(5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(old.waitClosed(2s));
  // With keep-alive it stays open.
  HttpConnection kept(server.port());
  ASSERT_TRUE(kept.send("GET /kept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.readResponse(5s).header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_NE(kept.readResponse(5s).body.find("path=/again"), std::string::npos);
}

TEST(Server, SendsEachFlushAsOneChunkBeforeTheHandlerReturns) {
  Event release;
  std::atomic<bool> returned{false};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path != "/stream") return echo(w, r);
    w.header().set("Content-Type", "application/x-ndjson");
    EXPECT_TRUE(w.write("first\n"));
    EXPECT_TRUE(w.flush());
    release.wait();
    w.write("second\n");
    w.write("third\n");
    EXPECT_TRUE(w.flush());
    EXPECT_TRUE(w.flush());  // nothing new: sends nothing
    w.write("last\n");
    returned = true;
  });

  int fd = connectRaw(server.port());
  sendRaw(fd, get("/stream"));
  std::string head = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(readUntil(fd, "first\n\r\n"), "6\r\nfirst\n\r\n");
  EXPECT_FALSE(returned.load());
  release.set();
  EXPECT_EQ(readUntil(fd, "0\r\n\r\n"), "d\r\nsecond\nthird\n\r\n5\r\nlast\n\r\n0\r\n\r\n");

  // The connection goes on with an ordinary answer.
  sendRaw(fd, get("/after"));
  std::string next = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(next.find("Content-Length: "), std::string::npos) << next;
  ::close(fd);

  // HTTP/1.0 has no chunks: the stream ends where the connection does.
  HttpConnection old(server.port());
  ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\n\r\n"));
  auto r = old.readResponse(5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Content-Length"), std::nullopt);
  EXPECT_EQ(r.body, "first\nsecond\nthird\nlast\n");
}

// A threaded handler streams while the client has already sent its next request: the second
// answer starts only after the stream's last chunk, and no byte of it lands inside the stream.
TEST(Server, APipelinedRequestIsAnsweredAfterTheStreamBeforeIt) {
  Event pipelined;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path != "/stream") {
      w.write("after " + r.path);
      return;
    }
    for (int i = 0; i < 4; ++i) {
      w.write("piece " + std::to_string(i) + "\n");
      EXPECT_TRUE(w.flush());
      if (i == 0) pipelined.wait();
      std::this_thread::sleep_for(20ms);
    }
    w.write("end\n");
  });

  int fd = connectRaw(server.port());
  sendRaw(fd, get("/stream"));
  std::string head = readUntil(fd, "piece 0\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  sendRaw(fd, get("/next"));
  std::this_thread::sleep_for(50ms);  // the server has read /next before the stream goes on
  pipelined.set();
  const std::string rest = readUntil(fd, "after /next");
  const std::string stream =
      "8\r\npiece 1\n\r\n8\r\npiece 2\n\r\n8\r\npiece 3\n\r\n4\r\nend\n\r\n0\r\n\r\n";
  ASSERT_EQ(rest.substr(0, stream.size()), stream) << rest;
  const std::string second = rest.substr(stream.size());
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_NE(second.find("Content-Length: 11\r\n\r\nafter /next"), std::string::npos) << second;
  ::close(fd);
}

TEST(Server, ReadsTheBodyUpToTheLimitOnly) {
  tw::http::ServerConfig config;
  config.bodyLimit = 1000;
  std::mutex mu;
  std::string seen;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          seen = r.body;
        }
        w.write("got " + std::to_string(r.body.size()));
      },
      config);

  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  auto chunked = [](const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
      std::string part = body.substr(i, piece);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::size_t expected;
    bool keptOpen;
    std::string body = "";  // when not the first `expected` bytes of data
  } cases[] = {
      {"length at the limit",
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 1000), 1000,
       true},
      {"length over the limit",
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + data, 1000, false},
      {"chunked at the limit",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(data.substr(0, 1000), 300),
       1000, true},
      {"chunked over the limit",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(data, 700),
       1000, false},
      {"small chunked",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked("hello", 2), 5,
       true, "hello"},
      {"chunk extensions and trailers",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3 ; name=\"a "
       "value\"\r\nhel\r\n"
       "2;x;y=z\r\nlo\r\n0;last\r\nX-Check: " +
           std::string(2000, 't') + "\r\nX-Other: 1\r\n\r\n",
       5, true, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.readResponse(5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got " + std::to_string(c.expected));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, c.body.empty() ? data.substr(0, c.expected) : c.body);
    }
    if (c.keptOpen) {
      EXPECT_EQ(r.header("Connection"), std::nullopt);
      ASSERT_TRUE(conn.send(get("/next")));
      EXPECT_EQ(conn.readResponse(5s).body, "got 0");
    } else {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(conn.waitClosed(3s));
    }
  }

  // A client that waits for permission to send its body gets it.
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send(
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(conn.readHead(5s).status, 100);
  ASSERT_TRUE(conn.send("abc"));
  EXPECT_EQ(conn.readResponse(5s).body, "got 3");
}

// A handler that waits for its context to end and reports why it ended.
struct Waiter {
  Event started, ended;
  std::mutex mu;
  std::string err;
  tw::Context::Ptr ctx;

  void operator()(ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      ctx = r.ctx;
    }
    started.set();
    r.ctx->waitFor(10s);
    {
      std::lock_guard lock(mu);
      err = r.ctx->err();
    }
    ended.set();
    w.write("ended: " + r.ctx->err());
  }
  std::string error() {
    std::lock_guard lock(mu);
    return err;
  }
};

TEST(Server, CancelsTheRequestContextWhenTheClientGoes) {
  enum class Leave { halfClose, close, reset };
  for (Leave leave : {Leave::halfClose, Leave::close, Leave::reset}) {
    SCOPED_TRACE(static_cast<int>(leave));
    Waiter waiter;
    TestServer server(std::ref(waiter));
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get("/wait")));
    ASSERT_TRUE(waiter.started.wait());
    EXPECT_FALSE(waiter.ended.wait(100ms));
    switch (leave) {
      case Leave::halfClose:
        c.shutdownWrite();
        break;
      case Leave::close:
        c.close();
        break;
      case Leave::reset:
        c.reset();
        break;
    }
    ASSERT_TRUE(waiter.ended.wait(5s));
    EXPECT_EQ(waiter.error(), tw::Context::kCanceled);
  }
}

TEST(Server, ResponsesLargerThanTheSocketTakesArriveWholeAndInOrder) {
  // Pieces of many sizes up to 1.5 MB, about 30 MB in all, while the client waits before it
  // reads: the socket's buffers fill, so pieces are sent in part from the handler's thread and
  // the rest by the server. Streamed (a flush after each piece) and as one answer.
  std::string expected;
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) {
    std::string piece(1, '[');
    piece += std::to_string(i);
    piece += ']';
    piece.append(static_cast<std::size_t>((i * 104729) % 1500000 + 1),
                 static_cast<char>('a' + i % 26));
    expected += piece;
    pieces.push_back(std::move(piece));
  }
  TestServer server([&](ResponseWriter& w, Request& r) {
    for (const auto& piece : pieces) {
      EXPECT_TRUE(w.write(piece));
      if (r.path == "/stream") {
        EXPECT_TRUE(w.flush());
      }
    }
  });
  for (const char* path : {"/stream", "/whole"}) {
    SCOPED_TRACE(path);
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get(path)));
    std::this_thread::sleep_for(300ms);
    auto r = c.readResponse(30s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chunked, std::string(path) == "/stream");
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected) << "the body differs from what the handler wrote";
  }
}

TEST(Server, WritesFailOnceTheClientIsGoneEvenWhenTheyWereBlocked) {
  // The client reads nothing, so the handler's flushes soon wait for room in the connection's
  // queue (pieces larger than it, or many small ones): the handler stalls, so what it holds
  // stays bounded. When the client goes the flushes must fail instead of waiting on.
  constexpr std::size_t kCap = std::size_t(256) << 20;  // never reached by a stalled handler
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(1000)})
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::to_string(piece) + (reset ? " reset" : " close"));
      Event ended;
      std::atomic<std::size_t> flushed{0};  // bytes
      TestServer server([&](ResponseWriter& w, Request&) {
        const std::string bytes(piece, 'x');
        while (flushed < kCap && w.write(bytes) && w.flush()) flushed += piece;
        EXPECT_FALSE(w.write("more"));
        EXPECT_FALSE(w.flush());
        ended.set();
      });
      HttpConnection c(server.port());
      ASSERT_TRUE(c.send(get("/big")));
      auto until = Clock::now() + 5s;
      std::size_t last = kCap + 1;
      while (Clock::now() < until && flushed.load() != last) {  // until the flushes stall
        last = flushed.load();
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_FALSE(ended.isSet());
      if (reset) {
        c.reset();
      } else {
        c.close();
      }
      EXPECT_TRUE(ended.wait(5s));
      EXPECT_LT(flushed.load(), kCap);
    }
}

TEST(Server, ManySmallFlushesArriveWholeAndInOrderThroughTheQueue) {
  // 200000 pieces of about 20 bytes, each flushed, about 4 MB in all, against a client that
  // waits before it reads: the socket's buffers and the queue fill, the handler waits for room,
  // and each write takes many pieces at once. Every piece must arrive once, in order, in its own
  // chunk framing.
  constexpr int kPieces = 200000;
  Event flushedAll;
  TestServer server([&](ResponseWriter& w, Request&) {
    for (int i = 0; i < kPieces; ++i) {
      EXPECT_TRUE(w.write("piece " + std::to_string(i) + "\n"));
      if (!w.flush()) return;
    }
    flushedAll.set();
  });
  HttpConnection c(server.port());
  ASSERT_TRUE(c.send(get("/many")));
  std::this_thread::sleep_for(300ms);
  auto r = c.readResponse(60s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected += "piece " + std::to_string(i) + "\n";
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected) << "pieces were lost, doubled or reordered";
  EXPECT_TRUE(flushedAll.isSet());
}

TEST(Server, InlineRoutesRunOnTheIOThreadsAndThreadedOnesBesideThem) {
  // Two I/O threads. "/hold" is inline and waits (only a test's inline handler may): two of them
  // take both I/O threads, so nothing else is read until they return. "/slow" is threaded and
  // waits: however many wait, an inline answer still comes from an I/O thread, with no handler
  // thread to hand it to.
  tw::http::ServerConfig config;
  config.ioThreads = 2;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0, slow = 0;
  bool release = false;
  auto waitRelease = [&](int& count) {
    std::unique_lock lock(mu);
    ++count;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  auto waitCount = [&](int& count, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  };
  auto setRelease = [&](bool value) {
    std::lock_guard lock(mu);
    release = value;
    cv.notify_all();
  };
  using enum tw::RouteKind;
  tw::Router routes({
      {"/quick", inline_, [](ResponseWriter& w, Request&) { w.write("q"); }},
      {"/hold", inline_,
       [&](ResponseWriter& w, Request&) {
         waitRelease(holding);
         w.write("h");
       }},
      {"/slow", threaded,
       [&](ResponseWriter& w, Request&) {
         waitRelease(slow);
         w.write("s");
       }},
  });
  TestServer server(std::move(routes), config);

  std::vector<std::unique_ptr<HttpConnection>> slowOnes;
  for (int i = 0; i < 6; ++i) {
    slowOnes.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(slowOnes.back()->send(get("/slow")));
  }
  ASSERT_TRUE(waitCount(slow, 6));
  {
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get("/quick")));
    auto r = c.readResponse(10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "q");
  }
  setRelease(true);
  for (auto& c : slowOnes) EXPECT_EQ(c->readResponse(10s).body, "s");

  setRelease(false);
  HttpConnection hold1(server.port()), hold2(server.port());
  ASSERT_TRUE(hold1.send(get("/hold")));
  ASSERT_TRUE(hold2.send(get("/hold")));
  ASSERT_TRUE(waitCount(holding, 2));
  HttpConnection blocked(server.port());
  ASSERT_TRUE(blocked.send(get("/quick")));
  // Both I/O threads are inside the inline handlers: the request is not even read yet.
  EXPECT_EQ(blocked.readResponse(300ms).status, 0);
  setRelease(true);
  EXPECT_EQ(hold1.readResponse(10s).body, "h");
  EXPECT_EQ(hold2.readResponse(10s).body, "h");
  EXPECT_EQ(blocked.readResponse(10s).body, "q");
}

TEST(Server, CancelsTheRequestContextWhenTheHandlerReturnsOrTheBaseEnds) {
  {
    std::mutex mu;
    tw::Context::Ptr kept;
    TestServer server([&](ResponseWriter& w, Request& r) {
      std::lock_guard lock(mu);
      kept = r.ctx;
      w.write(r.ctx->done() ? "done" : "running");
    });
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get("/x")));
    EXPECT_EQ(c.readResponse(5s).body, "running");
    std::lock_guard lock(mu);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->waitFor(2s));
  }
  {
    auto base = tw::Context::background();
    tw::http::ServerConfig config;
    config.base = base;
    Waiter waiter;
    TestServer server(std::ref(waiter), config);
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get("/wait")));
    ASSERT_TRUE(waiter.started.wait());
    base->cancel();
    ASSERT_TRUE(waiter.ended.wait(5s));
    EXPECT_EQ(c.readResponse(5s).body, "ended: context canceled");
  }
}

TEST(Server, HeaderTimeoutClosesSlowClientsWithoutAnswerWhileOthersAreServed) {
  tw::http::ServerConfig config;
  config.headerTimeout = 300ms;
  TestServer server(echo, config);

  auto start = Clock::now();
  HttpConnection silent(server.port());
  HttpConnection partial(server.port());
  ASSERT_TRUE(partial.send("GET /slow HTTP/1.1\r\nHost: h\r\n"));
  HttpConnection quick(server.port());
  ASSERT_TRUE(quick.send(get("/quick")));
  EXPECT_EQ(quick.readResponse(5s).status, 200);

  for (HttpConnection* c : {&silent, &partial}) {
    auto r = c->readResponse(5s);
    EXPECT_EQ(r.status, 0) << r.statusLine;
    EXPECT_TRUE(c->waitClosed(100ms));
    EXPECT_GE(Clock::now() - start, 250ms);
  }

  // A kept-alive connection may stay idle far beyond the limit ...
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(quick.send(get("/later")));
  EXPECT_NE(quick.readResponse(5s).body.find("path=/later"), std::string::npos);
  // ... but a request's header, once begun, must be complete within it.
  auto begun = Clock::now();
  ASSERT_TRUE(quick.send("GET /never HTTP/1.1\r\n"));
  EXPECT_EQ(quick.readResponse(5s).status, 0);
  EXPECT_GE(Clock::now() - begun, 250ms);
}

TEST(Server, LongStreamIsNotCutByTheHeaderTimeout) {
  tw::http::ServerConfig config;
  config.headerTimeout = 200ms;
  TestServer server(
      [](ResponseWriter& w, Request&) {
        for (int i = 0; i < 8; ++i) {
          w.write("line " + std::to_string(i) + "\n");
          if (!w.flush()) return;
          std::this_thread::sleep_for(100ms);
        }
      },
      config);
  HttpConnection c(server.port());
  ASSERT_TRUE(c.send(get("/long")));
  auto head = c.readHead(5s);
  ASSERT_EQ(head.status, 200);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.readBodyLine(5s), "line " + std::to_string(i));
  EXPECT_EQ(c.readBodyLine(5s), std::nullopt);
}

TEST(Server, RefusesAmbiguousFramingAndRunsNothingPipelinedAfterIt) {
  tw::http::ServerConfig config;
  config.headerLimit = 4096;
  std::atomic<int> calls{0};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        echo(w, r);
      },
      config);
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
      {"coding after chunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"a list of two lengths", post + "Content-Length: 3, 4\r\n\r\nabcd", 400},
      {"chunked on HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"length beyond 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"length beyond 63 bits", post + "Content-Length: 9223372036854775808\r\n\r\n", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"length not a number", post + "Content-Length: 1e3\r\n\r\n", 400},
      {"broken chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"two hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"broken percent escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"no request line", "\x01\x02\x03\r\n\r\n", 400},
      {"header over the limit",
       "GET /x HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(5000, 'c') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.bytes + get("/pipelined")));
    auto r = conn.readResponse(5s);
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(conn.waitClosed(3s));
  }
  EXPECT_EQ(calls.load(), 0);
}

// Beast's field container holds no single field value over 65533 bytes: a longer one gets 431
// and the connection closes, while the server goes on serving others. Many fields that add up to
// nearly the 1 MiB header limit are served; the limit holds for the header in all, request line
// included.
TEST(Server, RefusesAFieldBeastCannotHoldAndServesManyFieldsWithinTheHeaderLimit) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.write("cookies " + std::to_string(r.headers.count("Cookie")) + " first " +
            std::to_string(r.headers.get("Cookie").size()) + " accept " + r.headers.get("Accept"));
  });
  const std::string line = "GET /x HTTP/1.1\r\n";
  const std::string rest = "Accept: a/b\r\nHost: h\r\n\r\n";
  const std::size_t limit = tw::http::ServerConfig().headerLimit;
  constexpr std::size_t kPiece = 60000;
  // Cookie fields of kPiece bytes, the last one cut so that the header is `total` bytes long.
  auto cookies = [&](std::size_t total) {
    std::string out;
    std::size_t left = total - line.size() - rest.size();
    while (left > 0) {
      const std::size_t overhead = std::string("Cookie: \r\n").size();
      const std::size_t value = std::min(kPiece, left - overhead);
      out += "Cookie: " + std::string(value, 'c') + "\r\n";
      left -= value + overhead;
      if (left > 0 && left <= overhead) {  // too little for one more field: lengthen this one
        out.insert(out.size() - 2, std::string(left, 'c'));
        left = 0;
      }
    }
    return out;
  };
  const struct {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"a 70 KiB cookie", "Cookie: " + std::string(70 * 1024, 'c') + "\r\n", 431},
      {"a 60000-byte cookie", "Cookie: " + std::string(kPiece, 'c') + "\r\n", 200},
      {"many cookies, the header exactly the limit", cookies(limit), 200},
      {"many cookies, the header one byte over the limit", cookies(limit + 1), 431},
      {"many cookies, a header of 1.5 MiB", cookies(1536 * 1024), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    // The server may answer a header over the limit before it has all of it.
    conn.send(line + c.fields + rest);
    auto r = conn.readResponse(10s);
    ASSERT_EQ(r.status, c.status) << r.statusLine;
    if (c.status == 200) {
      EXPECT_EQ(r.body.rfind("cookies ", 0), 0u) << r.body;
      EXPECT_NE(r.body.find(" accept a/b"), std::string::npos) << r.body;
      // The connection goes on.
      ASSERT_TRUE(conn.send(get("/next")));
      EXPECT_EQ(conn.readResponse(5s).body, "cookies 0 first 0 accept ");
    } else {
      EXPECT_EQ(r.body, "request header too large\n");
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(conn.waitClosed(5s));
    }
    // Another connection is served meanwhile and afterwards.
    HttpConnection other(server.port());
    ASSERT_TRUE(other.send(get("/other")));
    EXPECT_EQ(other.readResponse(5s).status, 200);
  }
}

TEST(Server, ReadsTargetHostAndHeadersAsSent) {
  TestServer server(echo);
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"origin form",
       "GET /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: 127.0.0.1:47210\r\n\r\n",
       {"target=/a%20b/c?x=1&y=%2F", "path=/a b/c", "raw=/a%20b/c", "query=x=1&y=%2F",
        "host=127.0.0.1:47210"}},
      {"absolute form names the host",
       "GET http://127.0.0.1:47210/status?q HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       {"path=/status", "query=q", "host=127.0.0.1:47210"}},
      {"absolute form naming another host",
       "GET http://evil.example/status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\n\r\n",
       {"path=/status", "host=evil.example"}},
      {"absolute form without path",
       "GET http://localhost:47210 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"path=/", "host=localhost:47210"}},
      {"no host", "GET /x HTTP/1.0\r\n\r\n", {"host=\n"}},
      {"host value kept as is",
       "GET /x HTTP/1.1\r\nHost: LocalHost:47210\r\n\r\n",
       {"host=LocalHost:47210"}},
      {"websocket upgrade is an ordinary request",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       {"method=GET", "path=/ws"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.bytes));
    auto r = conn.readResponse(5s);
    EXPECT_EQ(r.status, 200);
    for (const auto& line : c.lines)
      EXPECT_NE((r.body + "\n").find(line), std::string::npos) << line << "\n" << r.body;
  }

  // Fields reach the handler with their names as sent; repeated ones in order, kept together.
  std::vector<std::pair<std::string, std::string>> fields;
  TestServer fieldServer([&](ResponseWriter& w, Request& r) {
    fields = r.headers.fields();
    w.write(r.headers.get("origin"));
  });
  auto r = twtest::rawRequest(
      fieldServer.port(),
      "GET / HTTP/1.1\r\nHost: h\r\nOrigin: first\r\nx-tarnwick: 1\r\nOrigin: second\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(r.body, "first");
  const std::vector<std::pair<std::string, std::string>> expected = {{"Host", "h"},
                                                                     {"Origin", "first"},
                                                                     {"Origin", "second"},
                                                                     {"x-tarnwick", "1"},
                                                                     {"Connection", "close"}};
  EXPECT_EQ(fields, expected);
}

TEST(Server, AnswersTheServerWideOptionsQueryItself) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++calls;
    echo(w, r);
  });
  HttpConnection c(server.port());
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.readResponse(5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(c.send("OPTIONS /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(c.readResponse(5s).body.find("method=OPTIONS"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, HandlerThatThrowsGetsA500) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.header().set("X-Before", "1");
    throw std::runtime_error("boom");
  });
  HttpConnection c(server.port());
  ASSERT_TRUE(c.send(get("/x")));
  auto r = c.readResponse(5s);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("X-Before"), std::nullopt);
  EXPECT_TRUE(c.waitClosed(3s));
}

TEST(Server, ListenerIsExclusiveYetRebindsOverTimeWait) {
  int port = 0;
  {
    TestServer server(echo);
    port = server.port();
    auto second = tw::http::listenTcp("127.0.0.1", static_cast<std::uint16_t>(port));
    EXPECT_FALSE(second.ok());
    // The server closes this connection first, so its side lingers in TIME_WAIT.
    HttpConnection c(port);
    ASSERT_TRUE(c.send(get("/x", "Connection: close\r\n")));
    EXPECT_EQ(c.readResponse(5s).status, 200);
    EXPECT_TRUE(c.waitClosed(3s));
  }
  // Make sure the case is the one meant: a TIME_WAIT entry on the port.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  bool timeWait = false;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local.size() > 5 && local.substr(local.size() - 4) == portHex && state == "06")
      timeWait = true;
  }
  EXPECT_TRUE(timeWait);
  auto again = tw::http::listenTcp("127.0.0.1", static_cast<std::uint16_t>(port));
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().text());
  if (again.ok()) {
    EXPECT_EQ(again->port(), port);
  }
}

TEST(Server, NoSocketIsInheritedByChildProcesses) {
  Waiter waiter;
  TestServer server(std::ref(waiter));
  HttpConnection c(server.port());
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_TRUE(waiter.started.wait());

  // Listener, accepted connection and client: every socket of the process is close-on-exec.
  int sockets = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target).rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  ::closedir(dir);
  EXPECT_GE(sockets, 3);
  c.close();
  EXPECT_TRUE(waiter.ended.wait(5s));
}

}  // namespace

namespace {

long threadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

}  // namespace

// Handler threads are kept a moment for the next request, yet a request never waits for a
// thread: here the one kept thread is taken by a handler that blocks until a later request's
// handler has run. Once the server is idle the kept threads end.
TEST(Server, HandlerThreadsAreReusedButNeverQueueBehindABlockedHandler) {
  Event blockStarted, release;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      blockStarted.set();
      w.write(release.wait(5s) ? "released" : "never released");
    } else if (r.path == "/release") {
      release.set();
      w.write("ok");
    } else {
      w.write("quick");
    }
  });
  {
    HttpConnection q(server.port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(q.send(get("/quick")));
      EXPECT_EQ(q.readResponse(5s).body, "quick");
    }
  }
  // The server's own threads and the one handler thread, which is kept.
  const long withOneKept = threadsOfThisProcess();
  HttpConnection a(server.port());
  ASSERT_TRUE(a.send(get("/block")));
  ASSERT_TRUE(blockStarted.wait(5s));
  HttpConnection b(server.port());
  ASSERT_TRUE(b.send(get("/release")));
  EXPECT_EQ(b.readResponse(5s).body, "ok");
  EXPECT_EQ(a.readResponse(5s).body, "released");

  // Kept threads wait 1 s; then none is left beyond the server's own.
  auto deadline = Clock::now() + 3s;
  while (threadsOfThisProcess() >= withOneKept && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(threadsOfThisProcess(), withOneKept - 1);
}

namespace {

// stop() ends what runs: the accept loop returns without an error, every connection closes, a
// running handler's context is cancelled, and stop() returns only once that handler has returned.
TEST(Server, StopEndsTheAcceptLoopTheConnectionsAndWaitsForTheHandlers) {
  Event started, returned;
  std::mutex mu;
  std::string reason;
  tw::http::Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path != "/wait") return echo(w, r);
    started.set();
    r.ctx->waitFor(10s);
    std::this_thread::sleep_for(200ms);  // a handler that takes a moment to wind down
    {
      std::lock_guard lock(mu);
      reason = r.ctx->err();
    }
    w.write("late");
    returned.set();
  };
  auto listener = tw::http::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  tw::http::Server server(std::move(*listener),
                          tw::Router({{"/", tw::RouteKind::threaded, handler}}), {});
  std::optional<tw::Status> ran;
  std::thread accepting([&] { ran = server.run(); });

  // One connection kept alive after its answer, one with its handler running.
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.send(get("/x")));
  EXPECT_EQ(idle.readResponse(5s).status, 200);
  HttpConnection busy(server.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(started.wait());

  server.stop();
  EXPECT_TRUE(returned.isSet());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reason, tw::Context::kCanceled);
  }
  accepting.join();
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->ok()) << ran->error().text();
  EXPECT_TRUE(busy.waitClosed(2s));
  EXPECT_TRUE(idle.waitClosed(2s));
  // Once stopped, it stays stopped.
  server.stop();
  EXPECT_TRUE(server.run().ok());
}

// A server that never ran stops at once.
TEST(Server, StopsWithoutHavingRun) {
  auto listener = tw::http::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  auto start = Clock::now();
  {
    tw::http::Server server(std::move(*listener),
                            tw::Router({{"/", tw::RouteKind::threaded, echo}}), {});
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
