// The serial monitor in the real binary, with a pseudo-terminal as the board and the fake
// Arduino CLI for the flash job that uploads to a monitored port.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/version.h"
#include "monitor/port_owner.h"
#include "support/app_process.h"
#include "support/fake_cli_app.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/pty_board.h"
#include "support/service.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tw::serial::PortOwner;
using twtest::HttpConnection;
using twtest::PtyBoard;

namespace {

constexpr int kPort = twtest::kServicePort;
const std::string kOrigin = twtest::kServiceOrigin;

std::string marker() { return std::string(tw::kMarkerHeader) + ": " + tw::kMarker + "\r\n"; }

// A request with the loopback host; origin and extra header lines as given.
std::string request(const std::string& method, const std::string& target, const std::string& origin,
                    const std::string& extra = "", const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + twtest::kServiceHost + "\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  r += extra;
  if (!body.empty() || method == "POST")
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string sendBody(const std::string& port, const std::string& data) {
  return "{\"port\":" + boost::json::serialize(boost::json::value(port)) +
         ",\"data\":" + boost::json::serialize(boost::json::value(data)) + "}";
}

std::string doneLine(const std::string& error) {
  return "{\"error\":\"" + error + "\",\"ok\":false,\"t\":\"done\"}";
}

class MonitorApp : public twtest::FakeCliAppTest {
 protected:
  // A monitor stream from the test page's origin; its open event is read.
  std::unique_ptr<HttpConnection> openMonitor(const PtyBoard& board) {
    auto c = std::make_unique<HttpConnection>(kPort);
    c->send(request("GET", "/monitor?port=" + board.port() + "&baud=115200", kOrigin, marker()));
    auto head = c->readHead(10s);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(head.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(c->readBodyLine(10s),
              "{\"baud\":115200,\"port\":\"" + board.port() + "\",\"t\":\"open\"}");
    return c;
  }
  PtyBoard board;
};

TEST_F(MonitorApp, TheGuardKeepsForeignPagesAwayFromThePort) {
  start("");
  auto foreign = twtest::rawRequest(
      kPort, request("GET", "/monitor?port=" + board.port(), "https://evil.example"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "origin not allowed\n");
  EXPECT_FALSE(board.waitOpen(true, 100ms)) << "a foreign page opened the port";
  // An image on another site's page sends no Origin and cannot add the marker.
  for (const std::string& fields :
       {std::string("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
                    "Sec-Fetch-Dest: image\r\n"),
        std::string()}) {
    auto image =
        twtest::rawRequest(kPort, request("GET", "/monitor?port=" + board.port(), "", fields));
    EXPECT_EQ(image.status, 403);
    EXPECT_EQ(image.body, "forbidden\n");
  }
  EXPECT_FALSE(board.waitOpen(true, 100ms)) << "an image opened the port";

  auto c = openMonitor(board);
  ASSERT_TRUE(board.waitOpen(true));
  // A monitor is no flash job.
  EXPECT_FALSE(statusBusy());

  auto noMarker = twtest::rawRequest(
      kPort, request("POST", "/monitor", kOrigin, "", sendBody(board.port(), "reset\n")));
  EXPECT_EQ(noMarker.status, 403);
  EXPECT_EQ(noMarker.body, "missing origin or header\n");
  auto foreignPost = twtest::rawRequest(kPort, request("POST", "/monitor", "https://evil.example",
                                                       marker(), sendBody(board.port(), "x\n")));
  EXPECT_EQ(foreignPost.status, 403);
  EXPECT_EQ(board.read(1, 200ms), "") << "a refused POST reached the board";

  auto sent = twtest::rawRequest(
      kPort, request("POST", "/monitor", kOrigin, marker(), sendBody(board.port(), "go\n")));
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "{\"ok\":true}\n");
  EXPECT_EQ(board.read(3), "go\n");
  ASSERT_TRUE(board.write("went\r\n"));
  EXPECT_EQ(c->readBodyLine(10s), "{\"m\":\"went\",\"t\":\"serial\"}");
}

TEST_F(MonitorApp, AnUploadToAMonitoredPortClosesTheMonitorFirst) {
  // The fake's upload fails unless no process holds the port when it starts.
  start(
      "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
      "rule compile\n"
      "rule upload\n  port-free\n  out uploaded\n  sleep 1000\n");
  auto monitor = openMonitor(board);
  ASSERT_TRUE(board.waitOpen(true));

  HttpConnection job(kPort);
  job.send(request("POST", "/flash", kOrigin, marker(),
                   "{\"code\":\"void setup(){}\",\"fqbn\":\"arduino:avr:uno\",\"port\":\"" +
                       board.port() + "\"}"));
  ASSERT_EQ(job.readHead(10s).status, 200);
  EXPECT_EQ(monitor->readBodyLine(20s), doneLine(PortOwner::uploadReason(board.port())));
  EXPECT_EQ(monitor->readBodyLine(5s), std::nullopt);

  std::optional<std::string> line;
  while ((line = job.readBodyLine(20s)) && *line != "{\"m\":\"uploaded\",\"t\":\"log\"}") {
  }
  ASSERT_TRUE(line) << "the upload did not start";
  // While the upload runs, no monitor opens on its port.
  auto busy =
      twtest::rawRequest(kPort, request("GET", "/monitor?port=" + board.port(), kOrigin, marker()));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "busy\n");
  EXPECT_EQ(job.readBodyLine(20s), "{\"ok\":true,\"t\":\"done\",\"uploaded\":true}");
  // Afterwards the port is the monitor's again.
  auto again = openMonitor(board);
  ASSERT_TRUE(board.waitOpen(true));
}

TEST_F(MonitorApp, TheUploadsPortCheckSeesAPortHeldElsewhere) {
  // The other side of the test above: with the port held by another program, the fake's check
  // fails the upload.
  start(
      "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
      "rule compile\nrule upload\n  port-free\n  out uploaded\n");
  int held = ::open(board.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto r = twtest::rawRequest(
      kPort, request("POST", "/flash", kOrigin, marker(),
                     "{\"code\":\"void setup(){}\",\"fqbn\":\"arduino:avr:uno\",\"port\":\"" +
                         board.port() + "\"}"));
  ::close(held);
  EXPECT_NE(r.body.find("port " + board.port() + " is in use"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"ok\":false"), std::string::npos) << r.body;
}

TEST_F(MonitorApp, TheStopSignalClosesEveryMonitorsPort) {
  start("");
  PtyBoard other;
  auto a = openMonitor(board);
  auto b = openMonitor(other);
  ASSERT_TRUE(board.waitOpen(true));
  ASSERT_TRUE(other.waitOpen(true));
  app->signal(SIGINT);
  ASSERT_TRUE(app->waitForOutput("  Stopping Tarnwick\xE2\x80\xA6\n", 5s)) << app->output();
  // Closed by the stop sequence itself, while the program still runs its last 1.5 s.
  EXPECT_TRUE(board.waitOpen(false, 1s));
  EXPECT_TRUE(other.waitOpen(false, 1s));
  EXPECT_EQ(app->waitExit(0ms), std::nullopt) << "closed only by the exit";
  EXPECT_EQ(app->waitExit(10s), 0);
}

}  // namespace

namespace {

// The program as a terminal window runs it (its menu entry starts it in one): script(1) gives it
// a session whose controlling terminal is a pseudo-terminal, and what the test writes to script
// is typed on that terminal's keyboard. script runs the command through $SHELL (/bin/sh when
// unset), and a shell that stays as the program's parent would take the Ctrl+C too and end with
// it: exec makes the program the session's only process, as a terminal window starts it.
TEST(MonitorInATerminalWindow, TheProgramsOwnTerminalIsRefusedAndCtrlCStillStopsIt) {
  twtest::TempDir dir;
  twtest::holdServicePort();
  twtest::AppProcess app("/usr/bin/script",
                         {"-qfec", std::string("exec '") + TW_BINARY + "'", "/dev/null"},
                         {{"TARNWICK_DIR", dir.str()}, {"TARNWICK_NO_BROWSER", "1"}});
  ASSERT_TRUE(app.waitForOutput("  Files are kept in: ")) << app.output();
  auto program = twtest::childrenOf(app.pid());
  ASSERT_EQ(program.size(), 1u);
  std::error_code ec;
  const std::string terminal =
      std::filesystem::read_symlink("/proc/" + std::to_string(program[0].first) + "/fd/0", ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;
  for (const std::string& port : {std::string("/dev/tty"), std::string("/dev/stdin"), terminal}) {
    SCOPED_TRACE(port);
    HttpConnection c(kPort);
    c.send(request("GET", "/monitor?port=" + port, kOrigin, marker()));
    EXPECT_EQ(c.readHead(10s).status, 200);
    EXPECT_EQ(c.readBodyLine(10s),
              doneLine(port + " is a terminal of this computer, not a board's serial port."));
  }
  // Ctrl+C on the program's own terminal still stops it.
  app.writeStdin("\x03");
  EXPECT_TRUE(app.waitForOutput("  Stopping Tarnwick\xE2\x80\xA6", 5s)) << app.output();
  EXPECT_EQ(app.waitExit(10s), 0);
}

}  // namespace
