// The request guard as only the wire shows it, against the real program: host names without a
// port, absolute request targets, repeated and empty Origin fields, the server-wide OPTIONS.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The cases below spell the port out as 47210 in their Host fields and absolute targets, so those
// texts have to change along with this constant.
constexpr int kPort = twtest::kServicePort;

// One running program serves the whole suite, because starting it is the slow part. The requests
// here leave no state behind, which lets the cases share it in any order.
class GuardWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new twtest::TempDir();
    app_ = new twtest::AppProcess(twtest::AppProcess::tarnwick(dir_->str()));
    // The console line and the open port are both awaited, so no case can meet a program that is
    // still starting. Its output goes into the failure message.
    ASSERT_TRUE(app_->waitForOutput("  Files are kept in: ")) << app_->output();
    ASSERT_TRUE(twtest::waitForPort(kPort)) << app_->output();
  }
  static void TearDownTestSuite() {
    // The program goes before the directory it was started on. Deleting a null pointer does
    // nothing, so this also holds when the setup stopped early.
    delete app_;
    delete dir_;
    app_ = nullptr;
    dir_ = nullptr;
  }
  // Static because googletest builds a new fixture object for each test, while these must outlive
  // them all.
  static twtest::TempDir* dir_;
  static twtest::AppProcess* app_;
};

twtest::TempDir* GuardWire::dir_ = nullptr;
twtest::AppProcess* GuardWire::app_ = nullptr;

// Compared byte for byte, key order and final newline included. The raw string is split so that
// the compiler can join the version macro into it: a version of 1.2.3 would end the body with
// "version":"1.2.3"} and a newline.
const std::string kStatus =
    R"({"app":"tarnwick","busy":false,"cli":false,"os":"linux","version":")" TW_PROJECT_VERSION
    R"("})"
    "\n";
const std::string kOrigin = twtest::kServiceNameOrigin;

// The cases fill these fields by position, so their order matters. An empty present or absent list
// checks nothing, whereas an empty body demands an empty answer.
struct WireCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> present;
  std::vector<std::string> absent;
};

// Cases work in pairs: an absolute target's host outranks the Host field both ways, and the first
// of two Origins decides. The last two send a foreign host and still get 200 and 301, which shows
// that the guard was not asked.
TEST_F(GuardWire, AnswersAsTheWireDemands) {
  // Holds the blank line that ends the header, so it must come last in each request.
  const std::string close = "Connection: close\r\n\r\n";
  const WireCase cases[] = {
      {"host name without port",
       "GET /status HTTP/1.1\r\nHost: localhost\r\n" + close,
       403,
       "bad host\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       {"Cache-Control"}},
      {"host name without port, preflight",
       "OPTIONS /status HTTP/1.1\r\nHost: localhost\r\nOrigin: " + kOrigin + "\r\n" + close,
       403,
       "bad host\n",
       {},
       {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods"}},
      {"absolute target naming another host",
       "GET http://evil.example/status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\n" + close,
       403,
       "bad host\n",
       {},
       {}},
      {"absolute target naming the service",
       "GET http://127.0.0.1:47210/status HTTP/1.1\r\nHost: evil.example\r\n" + close,
       200,
       kStatus,
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
       {}},
      {"repeated Origin, allowed one first",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: " + kOrigin +
           "\r\nOrigin: https://evil.example\r\n" + close,
       200,
       kStatus,
       {{"Access-Control-Allow-Origin", kOrigin}, {"Vary", "Origin"}},
       {}},
      {"repeated Origin, foreign one first",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: https://evil.example\r\nOrigin: " +
           kOrigin + "\r\n" + close,
       403,
       "origin not allowed\n",
       {},
       {"Access-Control-Allow-Origin"}},
      {"empty Origin counts as none",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin:\r\n" + close,
       200,
       kStatus,
       {{"Cache-Control", "no-store"}},
       {"Access-Control-Allow-Origin", "Vary"}},
      {"empty Origin on a POST",
       "POST /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: \r\nX-Tarnwick: "
       "1\r\nContent-Length: 0\r\n" +
           close,
       403,
       "missing origin or header\n",
       {},
       {"Access-Control-Allow-Origin"}},
      {"server-wide OPTIONS skips the guard",
       "OPTIONS * HTTP/1.1\r\nHost: evil.example\r\nOrigin: https://evil.example\r\n" + close,
       200,
       "",
       {{"Content-Length", "0"}},
       {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Cache-Control",
        "Content-Type"}},
      {"redirect of an unclean path skips the guard",
       "GET /a/../status?x=1 HTTP/1.1\r\nHost: evil.example\r\n" + close,
       301,
       "",
       {{"Location", "/status?x=1"}},
       {"Cache-Control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = twtest::rawRequest(kPort, c.request, 10s);
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    EXPECT_EQ(r.body, c.body);
    for (const auto& [k, v] : c.present) EXPECT_EQ(r.header(k), v) << k;
    // A field sent with an empty value would fail here too, since only a missing one gives
    // nullopt.
    for (const auto& k : c.absent) EXPECT_EQ(r.header(k), std::nullopt) << k;
  }
}

}  // namespace
