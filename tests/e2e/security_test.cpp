// What a hostile web page or local program can send, against the real program: foreign and
// disguised host names, foreign or near-miss origins with and without the marker header, request
// framing that two parties could read differently, chunk framing that never ends, oversized bodies
// and headers, and a WebSocket upgrade. Every request that must be refused carries a valid flash
// job; the fake CLI's call log shows whether any job started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/fake_cli.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = twtest::kServicePort;

using twtest::kMemoryFiguresMeaningful;
const std::string kGoodHost = twtest::kServiceHost;
const std::string kGoodOrigin = twtest::kServiceNameOrigin;
const std::string kJob =
    R"({"code":"void setup(){}\nvoid loop(){}\n","fqbn":"esp32:esp32:esp32","upload":false})";

// The resident set size and its high-water mark of a process, in KiB.
struct Memory {
  long rssKiB = -1;
  long hwmKiB = -1;
};
Memory memoryOf(pid_t pid) {
  return {twtest::procStatusKiB(pid, "VmRSS"), twtest::procStatusKiB(pid, "VmHWM")};
}

class Security : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new twtest::TempDir();
    cli_ = new twtest::FakeCli(twtest::installFakeCli(dir_->path()));
    twtest::writeScenario(cli_->scenario,
                          "rule core list *\n  out [{\"id\":\"esp32:esp32\"}]\n"
                          "rule compile *\n  out compiled\n");
    app_ = new twtest::AppProcess(
        twtest::AppProcess::tarnwick(dir_->str(), {{"TARNWICK_IDE_DIR", "none"}}));
    ASSERT_TRUE(app_->waitForOutput("  Files are kept in: ")) << app_->output();
    ASSERT_TRUE(twtest::waitForPort(kPort)) << app_->output();
    ready_ = app_->output().find("  Running at http://127.0.0.1:47210\n") != std::string::npos;
  }
  static void TearDownTestSuite() {
    delete app_;
    delete cli_;
    delete dir_;
    app_ = nullptr;
    cli_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A start that failed (the port taken by another program) fails each test, not skips it.
    ASSERT_TRUE(ready_) << (app_ ? app_->output() : "");
    clearLog();
  }

  static void clearLog() {
    std::error_code ec;
    fs::remove(cli_->log, ec);
  }
  static std::size_t calls() { return twtest::readCallLog(cli_->log).size(); }
  // Gives a job that did start time to reach the CLI, so that an empty log means none started.
  static std::size_t callsAfterAWhile() {
    std::this_thread::sleep_for(300ms);
    return calls();
  }

  static std::string flashRequest(const std::string& headers, const std::string& body = kJob) {
    return "POST /flash HTTP/1.1\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  static std::string goodFlash() {
    return flashRequest("Host: " + kGoodHost + "\r\nOrigin: " + kGoodOrigin +
                        "\r\nX-Tarnwick: 1\r\n");
  }

  static twtest::TempDir* dir_;
  static twtest::FakeCli* cli_;
  static twtest::AppProcess* app_;
  static bool ready_;
};

bool Security::ready_ = false;

twtest::TempDir* Security::dir_ = nullptr;
twtest::FakeCli* Security::cli_ = nullptr;
twtest::AppProcess* Security::app_ = nullptr;

TEST_F(Security, AGoodJobReachesTheCLI) {
  // The control for every "no job started" below: the same job, properly addressed, does.
  auto r = twtest::rawRequest(kPort, goodFlash(), 10s);
  EXPECT_EQ(r.status, 200) << r.statusLine;
  EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
  EXPECT_GE(calls(), 2u);
}

TEST_F(Security, ForeignOrDisguisedHostsAreRefusedOnEveryMethod) {
  struct HostCase {
    const char* name;
    std::string target;
    std::vector<std::string> hostLines;  // whole header lines, in order
    int status;
    std::string body;
  };
  const HostCase cases[] = {
      {"rebinding name", "/flash", {"Host: evil.example:47210"}, 403, "bad host\n"},
      {"name in upper case", "/flash", {"Host: LOCALHOST:47210"}, 403, "bad host\n"},
      {"name with the root dot", "/flash", {"Host: localhost.:47210"}, 403, "bad host\n"},
      {"IPv6 loopback", "/flash", {"Host: [::1]:47210"}, 403, "bad host\n"},
      {"address without port", "/flash", {"Host: 127.0.0.1"}, 403, "bad host\n"},
      {"name without port", "/flash", {"Host: localhost"}, 403, "bad host\n"},
      {"another port", "/flash", {"Host: 127.0.0.1:47211"}, 403, "bad host\n"},
      {"address with a suffix",
       "/flash",
       {"Host: 127.0.0.1:47210.evil.example"},
       403,
       "bad host\n"},
      {"no Host header", "/flash", {}, 403, "bad host\n"},
      {"two Host headers",
       "/flash",
       {"Host: " + kGoodHost, "Host: evil.example:47210"},
       400,
       "bad request\n"},
      {"two equal Host headers",
       "/flash",
       {"Host: " + kGoodHost, "Host: " + kGoodHost},
       400,
       "bad request\n"},
      {"absolute target naming another host",
       "http://evil.example:47210/flash",
       {"Host: " + kGoodHost},
       403,
       "bad host\n"},
      {"absolute target without port",
       "http://127.0.0.1/flash",
       {"Host: " + kGoodHost},
       403,
       "bad host\n"},
  };
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};
  for (const auto& c : cases) {
    for (const char* method : methods) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      std::string req = std::string(method) + " " + c.target + " HTTP/1.1\r\n";
      for (const auto& h : c.hostLines) req += h + "\r\n";
      req += "Origin: " + kGoodOrigin + "\r\nX-Tarnwick: 1\r\nContent-Type: application/json\r\n";
      req +=
          "Content-Length: " + std::to_string(kJob.size()) + "\r\nConnection: close\r\n\r\n" + kJob;
      auto r = twtest::rawRequest(kPort, req, 10s);
      EXPECT_EQ(r.status, c.status) << r.statusLine;
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(r.body, c.body);
      }
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), std::nullopt);
    }
  }
  EXPECT_EQ(callsAfterAWhile(), 0u);
}

TEST_F(Security, OnlyAnAllowedOriginWithTheExactMarkerStartsAJob) {
  struct OriginCase {
    const char* name;
    std::vector<std::string> origins;  // Origin header values, in order; none: no header
    bool allowed;                      // whether the first one is an allowed origin
  };
  const OriginCase origins[] = {
      {"absent", {}, false},
      {"null", {"null"}, false},
      {"allowed", {kGoodOrigin}, true},
      {"allowed loopback address", {twtest::kServiceOrigin}, true},
      {"suffix: trailing slash", {kGoodOrigin + "/"}, false},
      {"suffix: another domain", {"http://127.0.0.1:47210.evil.example"}, false},
      {"prefix: subdomain", {"http://evil.localhost:47210"}, false},
      {"prefix: scheme letter", {"xhttp://localhost:47210"}, false},
      {"other scheme", {"https://localhost:47210"}, false},
      {"other port", {"http://localhost:47211"}, false},
      {"default port", {"http://localhost"}, false},
      {"upper case", {"HTTP://LOCALHOST:47210"}, false},
      {"the Host's own value", {kGoodHost}, false},
      {"repeated, foreign first", {"https://evil.example", kGoodOrigin}, false},
      {"repeated, allowed first", {kGoodOrigin, "https://evil.example"}, true},
  };
  struct MarkerCase {
    const char* name;
    std::optional<std::string> value;
    bool exact;
  };
  const MarkerCase markers[] = {
      {"exact", "1", true},     {"absent", std::nullopt, false}, {"empty", "", false},
      {"doubled", "11", false}, {"other", "2", false},           {"true", "true", false},
  };
  // The refused combinations first, all of them, then one look at the log; then the few that pass.
  for (bool passing : {false, true}) {
    for (const auto& o : origins) {
      for (const auto& m : markers) {
        const bool pass = o.allowed && m.exact;
        if (pass != passing) continue;
        SCOPED_TRACE(std::string("origin ") + o.name + ", marker " + m.name);
        if (pass) clearLog();
        std::string headers = "Host: " + kGoodHost + "\r\n";
        for (const auto& v : o.origins) headers += "Origin: " + v + "\r\n";
        if (m.value) headers += "X-Tarnwick: " + *m.value + "\r\n";
        auto r = twtest::rawRequest(kPort, flashRequest(headers + "Connection: close\r\n"), 10s);
        if (pass) {
          EXPECT_EQ(r.status, 200) << r.statusLine;
          EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
          EXPECT_GE(calls(), 1u);
          continue;
        }
        EXPECT_EQ(r.status, 403) << r.statusLine;
        const bool foreign = !o.origins.empty() && !o.allowed;
        EXPECT_EQ(r.body, foreign ? "origin not allowed\n" : "missing origin or header\n");
        if (o.allowed) {
          // Refused for the marker: the allowed page may read why.
          EXPECT_EQ(r.header("Access-Control-Allow-Origin"), o.origins[0]);
        } else {
          EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
          EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), std::nullopt);
          EXPECT_EQ(r.header("Vary"), std::nullopt);
        }
      }
    }
    if (!passing) {
      EXPECT_EQ(callsAfterAWhile(), 0u);
    }
  }
}

TEST_F(Security, ARejectedOriginGetsNoCorsHeadersOnAnyMethod) {
  for (const char* method : {"GET", "OPTIONS", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto r = twtest::httpRequest(
        kPort, method, "/status",
        {{"Origin", "https://evil.example"}, {"X-Tarnwick", "1"}, {"Connection", "close"}});
    EXPECT_EQ(r.status, 403) << r.statusLine;
    EXPECT_EQ(r.body, "origin not allowed\n");
    for (const char* h :
         {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
          "Access-Control-Allow-Headers", "Access-Control-Allow-Private-Network", "Vary"})
      EXPECT_EQ(r.header(h), std::nullopt) << h;
  }
}

TEST_F(Security, AFormPostNeverStartsAJob) {
  // What an HTML form can send: no custom header, a simple content type, and the body of a
  // text/plain form whose one field spells out a flash request.
  const std::string formBody =
      R"({"code":"void setup(){}void loop(){}","fqbn":"esp32:esp32:esp32","upload":false,"x":"=1"})";
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>("https://evil.example"), std::optional<std::string>(kGoodOrigin),
        std::optional<std::string>("null"), std::optional<std::string>()}) {
    for (const char* type :
         {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
      SCOPED_TRACE(origin.value_or("(no origin)") + ", " + type);
      std::string req = "POST /flash HTTP/1.1\r\nHost: " + kGoodHost + "\r\n";
      if (origin) req += "Origin: " + *origin + "\r\n";
      req += std::string("Content-Type: ") + type +
             "\r\nContent-Length: " + std::to_string(formBody.size()) +
             "\r\nConnection: close\r\n\r\n" + formBody;
      auto r = twtest::rawRequest(kPort, req, 10s);
      EXPECT_EQ(r.status, 403) << r.statusLine;
    }
  }
  EXPECT_EQ(callsAfterAWhile(), 0u);
}

TEST_F(Security, AmbiguousFramingIsRefusedAndWhatFollowsNeverRuns) {
  const std::string head = "POST /flash HTTP/1.1\r\nHost: " + kGoodHost +
                           "\r\nOrigin: " + kGoodOrigin +
                           "\r\nX-Tarnwick: 1\r\nContent-Type: application/json\r\n";
  auto hex = [](std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  const std::string chunkedBody = hex(kJob.size()) + "\r\n" + kJob + "\r\n0\r\n\r\n";
  const std::string cl = "Content-Length: " + std::to_string(kJob.size()) + "\r\n";
  struct FramingCase {
    const char* name;
    std::string request;
  };
  const FramingCase cases[] = {
      {"Content-Length, then chunked",
       head + cl + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody},
      {"chunked, then Content-Length",
       head + "Transfer-Encoding: chunked\r\n" + cl + "\r\n" + chunkedBody},
      {"unknown transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n" + chunkedBody},
      {"unknown coding before chunked",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody},
      {"chunked twice",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody},
      {"two different lengths",
       head + cl + "Content-Length: " + std::to_string(kJob.size() + 1) + "\r\n\r\n" + kJob},
      {"two lengths in one field",
       head + "Content-Length: " + std::to_string(kJob.size()) + ", 5\r\n\r\n" + kJob},
      {"chunked on HTTP/1.0",
       "POST /flash HTTP/1.0\r\nHost: " + kGoodHost + "\r\nOrigin: " + kGoodOrigin +
           "\r\nX-Tarnwick: 1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody},
      {"20-digit length", head + "Content-Length: 99999999999999999999\r\n\r\n" + kJob},
      {"20-digit length within 64 bits",
       head + "Content-Length: 10000000000000000000\r\n\r\n" + kJob},
      {"negative length", head + "Content-Length: -1\r\n\r\n" + kJob},
      {"length with a sign",
       head + "Content-Length: +" + std::to_string(kJob.size()) + "\r\n\r\n" + kJob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    twtest::HttpConnection conn(kPort);
    ASSERT_TRUE(conn.connected());
    // A well-formed job pipelined right behind the bad request must not run either.
    ASSERT_TRUE(conn.send(c.request + goodFlash()));
    auto r = conn.readResponse(10s);
    EXPECT_EQ(r.status, 400) << r.statusLine;
    EXPECT_EQ(r.body, "bad request\n");
    EXPECT_TRUE(conn.waitClosed(5s));
    EXPECT_EQ(callsAfterAWhile(), 0u);
  }
}

TEST_F(Security, WebSocketUpgradeIsNotHonoured) {
  twtest::HttpConnection conn(kPort);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(
      conn.send("GET /status HTTP/1.1\r\nHost: " + kGoodHost + "\r\nOrigin: " + kGoodOrigin +
                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto r = conn.readResponse(10s);
  EXPECT_EQ(r.status, 200) << r.statusLine;
  EXPECT_EQ(r.header("Upgrade"), std::nullopt);
  EXPECT_EQ(r.header("Sec-WebSocket-Accept"), std::nullopt);
  EXPECT_EQ(r.body.rfind("{\"app\":\"tarnwick\"", 0), 0u) << r.body;
  // The connection still speaks HTTP: a WebSocket frame sent now is no request.
  ASSERT_TRUE(conn.send(std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11)));
  auto frame = conn.readResponse(5s);
  EXPECT_NE(frame.status, 101);
  EXPECT_NE(frame.status, 200);
}

TEST_F(Security, AnOversizedHeaderIsRefusedBeforeAnyHandler) {
  const std::string big = "X-Pad: " + std::string(2 * 1024 * 1024, 'a') + "\r\n";
  twtest::HttpConnection conn(kPort);
  ASSERT_TRUE(conn.connected());
  conn.send(flashRequest("Host: " + kGoodHost + "\r\nOrigin: " + kGoodOrigin +
                         "\r\nX-Tarnwick: 1\r\n" + big));
  auto r = conn.readResponse(10s);
  EXPECT_EQ(r.status, 431) << r.statusLine;
  EXPECT_TRUE(conn.waitClosed(5s));
  EXPECT_EQ(callsAfterAWhile(), 0u);
}

TEST_F(Security, AFlashBodyIsNeverReadPastItsLimit) {
  constexpr std::size_t kLimit = 400000;
  const std::string head = "POST /flash HTTP/1.1\r\nHost: " + kGoodHost +
                           "\r\nOrigin: " + kGoodOrigin +
                           "\r\nX-Tarnwick: 1\r\nContent-Type: application/json\r\n";
  // A JSON value that is still open at the limit: a code string that never ends there.
  std::string prefix = R"({"fqbn":"esp32:esp32:esp32","upload":false,"code":")";
  auto filler = [](std::size_t n) { return std::string(n, 'a'); };
  const Memory before = memoryOf(app_->pid());
  ASSERT_GT(before.rssKiB, 0);

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    clearLog();
    twtest::HttpConnection conn(kPort);
    ASSERT_TRUE(conn.connected());
    std::string first = prefix + filler(kLimit - prefix.size());
    if (chunked) {
      // The limit's worth of body plus one more byte, as the server looks one byte past it.
      char size[32];
      std::snprintf(size, sizeof size, "%zx", first.size() + 1);
      ASSERT_TRUE(
          conn.send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + first + "a"));
    } else {
      ASSERT_TRUE(conn.send(head + "Content-Length: 1000000000\r\n\r\n" + first));
    }
    // Answered without waiting for the rest of the declared body.
    auto r = conn.readResponse(10s);
    EXPECT_EQ(r.status, 400) << r.statusLine;
    EXPECT_EQ(r.body, "bad request\n");
    // The client keeps pushing body for a while; none of it is buffered by the program.
    conn.setSendTimeout(300ms);
    std::thread pusher([&] {
      const std::string lump(1 << 20, 'a');
      auto until = Clock::now() + 1500ms;
      std::size_t sent = 0;
      while (Clock::now() < until && sent < (512u << 20)) {
        if (!conn.send(chunked ? "100000\r\n" + lump + "\r\n" : lump)) break;
        sent += lump.size();
      }
    });
    pusher.join();
    EXPECT_TRUE(conn.waitClosed(5s));
    EXPECT_EQ(callsAfterAWhile(), 0u);
  }
  const Memory after = memoryOf(app_->pid());
  // A few body buffers are fine; the hundreds of megabytes offered are not.
  if (kMemoryFiguresMeaningful) {
    EXPECT_LT(after.hwmKiB - before.hwmKiB, 32 * 1024) << "before " << before.hwmKiB << " KiB";
  }
}

TEST_F(Security, ChunkFramingThatNeverEndsIsAnsweredAndClosedWithBoundedMemory) {
  // The body is read before the guard runs, so a request for a foreign host reaches the
  // chunk framing too.
  const std::string head =
      "POST /flash HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string start;  // sent once after the header
    char filler;        // then sent on and on
  } cases[] = {
      {"endless size digits", "1", '0'},
      {"endless extension", "5;name=", 'v'},
      {"endless trailer", "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
      {"endless white space", "5", ' '},
  };
  constexpr std::size_t kOffered = 64u << 20;
  // Loopback's socket buffers take a few MiB before the program has read any of it.
  constexpr std::size_t kAnsweredWithin = 32u << 20;
  const Memory before = memoryOf(app_->pid());
  ASSERT_GT(before.hwmKiB, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = twtest::connectLoopback(kPort);
    ASSERT_GE(fd, 0);
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto sendAll = [fd](const std::string& bytes) {
      for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    auto answerWaiting = [fd](int ms) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, ms) > 0;
    };
    ASSERT_TRUE(sendAll(head + c.start));
    // Push the endless element a MiB at a time until the program answers or stops taking it.
    const std::string filler(1 << 20, c.filler);
    std::size_t sent = 0;
    while (sent < kOffered && !answerWaiting(0) && sendAll(filler)) sent += filler.size();
    EXPECT_TRUE(answerWaiting(10000));
    EXPECT_LT(sent, kAnsweredWithin);
    // Everything the program sends until it closes the connection: the answer and no more.
    std::string answer;
    bool closed = false;
    for (auto until = Clock::now() + 5s; !closed && Clock::now() < until;) {
      if (!answerWaiting(100)) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
      } else {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const std::string body = "\r\n\r\nbad request\n";
    EXPECT_TRUE(answer.size() >= body.size() &&
                answer.compare(answer.size() - body.size(), body.size(), body) == 0)
        << answer;
  }
  // Nothing of what was offered is kept: the program stays within a few MiB of where it was idle.
  const Memory after = memoryOf(app_->pid());
  if (kMemoryFiguresMeaningful) {
    EXPECT_LT(after.hwmKiB - before.hwmKiB, 4 * 1024) << "before " << before.hwmKiB << " KiB";
  }
  EXPECT_EQ(callsAfterAWhile(), 0u);
}

}  // namespace
