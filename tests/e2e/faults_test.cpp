// What breaks while a job runs, against the real program: clients that vanish (orderly or with a
// reset), stop reading, sit idle or send their header slowly; CLI output that is hostile to a
// line reader or to JSON; and a data folder that is deleted or has an awkward name.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "support/app_process.h"
#include "support/fake_cli.h"
#include "support/fake_cli_app.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/processes.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using twtest::AppProcess;

namespace {

constexpr int kPort = twtest::kServicePort;

using twtest::kMemoryFiguresMeaningful;
const std::string kCoreInstalled =
    "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n";
const std::string kCompileOnly =
    R"({"code":"void setup(){}","fqbn":"arduino:avr:uno","upload":false})";

std::string flashRequest(const std::string& body) {
  return "POST /flash HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: "
         "http://127.0.0.1:47210\r\nX-Tarnwick: 1\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

using twtest::childrenOf;

// "fd -> target" for each open descriptor of pid, in order; pipes shown as just "pipe".
std::vector<std::string> openFds(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("pipe:", 0) == 0) target = "pipe";
    fds.emplace_back(std::stoi(e.path().filename().string()), target);
  }
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> out;
  for (const auto& [fd, target] : fds) out.push_back(std::to_string(fd) + " -> " + target);
  return out;
}

using twtest::eventually;

class Faults : public twtest::FakeCliAppTest {
 protected:
  // Nothing of the job is left: no child of the program, running or zombie, no grandchild, the
  // busy flag clear.
  void expectJobGone(const std::vector<pid_t>& grandchildren) {
    EXPECT_TRUE(eventually([&] { return childrenOf(app->pid()).empty(); }, 2s))
        << childrenOf(app->pid()).size() << " children left, first state "
        << childrenOf(app->pid())[0].second;
    for (pid_t g : grandchildren) EXPECT_TRUE(twtest::waitUntilGone(g, 2s)) << g;
    EXPECT_TRUE(eventually([&] { return !statusBusy(); }, 2s));
  }
};

TEST_F(Faults, AClientThatGoesAwayMidStreamEndsTheJobAndItsWholeGroup) {
  start(kCoreInstalled + "rule compile\n  out compiling...\n  spawn 60\n  hang\n");
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    std::error_code ec;
    fs::remove(fake.log, ec);
    auto conn = std::make_unique<twtest::HttpConnection>(kPort);
    ASSERT_TRUE(conn->send(flashRequest(kCompileOnly)));
    ASSERT_EQ(conn->readHead(10s).status, 200);
    bool compiling = false;
    while (auto line = conn->readBodyLine(10s))
      if ((compiling = line->find("compiling...") != std::string::npos)) break;
    ASSERT_TRUE(compiling);
    ASSERT_TRUE(eventually([&] { return twtest::readSpawnedPids(fake.log).size() == 1; }, 5s));
    const auto spawned = twtest::readSpawnedPids(fake.log);
    ASSERT_TRUE(twtest::processAlive(spawned[0]));
    ASSERT_TRUE(statusBusy());
    // The CLI holds its standard streams and nothing else: no socket, no other pipe.
    auto kids = childrenOf(app->pid());
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(openFds(kids[0].first),
              (std::vector<std::string>{"0 -> /dev/null", "1 -> pipe", "2 -> pipe"}));
    if (reset) {
      conn->reset();
    } else {
      conn->close();
    }
    expectJobGone(spawned);
    // The client's going is the page's cancel, not a fault of the code.
    EXPECT_TRUE(app->waitForOutput("Cancelled by the page: the compile was stopped.\n", 5s))
        << app->output();
    EXPECT_EQ(app->output().find("The code did not compile"), std::string::npos) << app->output();
  }
}

TEST_F(Faults, HostileOutputKeepsEveryEventValidJSONAndMemoryBounded) {
  // Standard error floods while standard output stays idle; a 10 MB line without an end; NUL
  // bytes, bytes that are no UTF-8, a lone surrogate's encoding, control characters.
  std::string scenario = kCoreInstalled + "rule compile\n  repeat 20000 0 err stderr flood line\n";
  scenario += "  out " + std::string(10 * 1024 * 1024, 'x') + "\\c\n";
  scenario += "  out \\nafter the long line\n";
  scenario += "  out nul\\x00inside\\x00\n";
  scenario += "  out bad utf8 \\xff\\xfe \\xc3 \\xc0\\xaf \\xed\\xa0\\x80 end\n";
  scenario += "  out controls \\x01\\x1b[31m\\x7f \" \\\\ </script>\n";
  scenario += "  out last\n";
  start(scenario);
  const long before = twtest::procStatusKiB(app->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  auto r = twtest::rawRequest(kPort, flashRequest(kCompileOnly), 60s);
  ASSERT_EQ(r.status, 200) << r.statusLine;
  std::size_t lines = 0, floods = 0;
  std::vector<std::string> messages;
  std::size_t from = 0;
  while (from < r.body.size()) {
    std::size_t nl = r.body.find('\n', from);
    ASSERT_NE(nl, std::string::npos) << "unterminated last event";
    std::string line = r.body.substr(from, nl - from);
    from = nl + 1;
    ++lines;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << "event " << lines << " is no JSON: " << line.substr(0, 200);
    ASSERT_TRUE(v.is_object());
    const auto* m = v.as_object().if_contains("m");
    if (m && m->is_string()) {
      std::string text(m->as_string());
      if (text == "stderr flood line") {
        ++floods;
      } else {
        messages.push_back(text);
      }
    }
  }
  EXPECT_EQ(floods, 20000u);
  // The over-long line is dropped whole; the reader goes on with the next one.
  for (const auto& m : messages) EXPECT_LT(m.size(), 2000u) << m.substr(0, 100);
  auto has = [&](const std::string& prefix) {
    for (const auto& m : messages)
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("after the long line"));
  EXPECT_TRUE(has("nul"));
  EXPECT_TRUE(has("bad utf8 "));
  EXPECT_TRUE(has("controls "));
  EXPECT_TRUE(has("last"));
  EXPECT_NE(r.body.find(R"({"ok":true,"t":"done","uploaded":false})"), std::string::npos);
  const long after = twtest::procStatusKiB(app->pid(), "VmHWM");
  if (kMemoryFiguresMeaningful) {
    EXPECT_LT(after - before, 24 * 1024) << "high-water mark grew from " << before << " KiB";
  }
  expectJobGone({});
}

TEST_F(Faults, AClientThatStopsReadingHoldsBackTheChildWithBoundedMemory) {
  // About 1.3 GB of output if it were all read.
  start(kCoreInstalled + "rule compile\n  out flooding\n  flood 80000000\n");
  const long before = twtest::procStatusKiB(app->pid(), "VmRSS");
  auto conn = std::make_unique<twtest::HttpConnection>(kPort);
  ASSERT_TRUE(conn->send(flashRequest(kCompileOnly)));
  ASSERT_EQ(conn->readHead(10s).status, 200);
  // The client reads nothing more; the socket buffers fill, then the pipe, then the child waits.
  std::this_thread::sleep_for(2500ms);
  const long during = twtest::procStatusKiB(app->pid(), "VmRSS");
  if (kMemoryFiguresMeaningful) {
    EXPECT_LT(during - before, 24 * 1024) << "resident set grew from " << before << " KiB";
  }
  auto kids = childrenOf(app->pid());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_NE(kids[0].second, 'Z');
  EXPECT_TRUE(statusBusy());
  // Going away now is noticed though the job is stuck in a write.
  conn->reset();
  expectJobGone({});
  if (kMemoryFiguresMeaningful) {
    EXPECT_LT(twtest::procStatusKiB(app->pid(), "VmHWM") - before, 32 * 1024);
  }
}

TEST_F(Faults, IdleAndSlowClientsAreClosedAtTheHeaderDeadlineWhileAStreamAndRequestsGoOn) {
  // The header deadline is shortened to 2 s here (the product's 10 s is checked with the
  // program's other waits in the unit tests). The job streams for about four seconds, started
  // before the idle clients connect.
  start(kCoreInstalled + "rule compile\n  repeat 8 500 out tick\n",
        {{"TARNWICK_TEST_HEADER_TIMEOUT_MS", "2000"}});
  twtest::HttpConnection job(kPort);
  ASSERT_TRUE(job.send(flashRequest(kCompileOnly)));
  ASSERT_EQ(job.readHead(10s).status, 200);

  const auto opened = Clock::now();
  std::vector<std::unique_ptr<twtest::HttpConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<twtest::HttpConnection>(kPort));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // One more sends its header a byte every 300 ms: never complete in time.
  twtest::HttpConnection slow(kPort);
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string header =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nX-Pad: "
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    for (char c : header) {
      if (stop || !slow.send(std::string(1, c))) return;
      std::this_thread::sleep_for(300ms);
    }
  });
  // Real requests are served meanwhile, fast.
  for (int i = 0; i < 3; ++i) {
    auto asked = Clock::now();
    EXPECT_EQ(twtest::httpRequest(kPort, "GET", "/status").status, 200);
    EXPECT_LT(Clock::now() - asked, 1s);
    std::this_thread::sleep_for(300ms);
  }
  // Every idle client and the slow one are closed at about two seconds from their start.
  const auto limit = opened + 5s;
  std::size_t closed = 0;
  for (auto& c : idle)
    if (c->waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now())))
      ++closed;
  const bool slowClosed =
      slow.waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()));
  const auto allClosed = Clock::now() - opened;
  stop = true;
  dribble.join();
  EXPECT_EQ(closed, idle.size());
  EXPECT_TRUE(slowClosed);
  EXPECT_GE(allClosed, 1900ms);
  // The stream outlived the header limit and ends with its done event.
  std::vector<std::string> events;
  while (auto line = job.readBodyLine(10s)) events.push_back(*line);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"({"ok":true,"t":"done","uploaded":false})");
  std::size_t ticks = 0;
  for (const auto& e : events) ticks += e.find("\"tick\"") != std::string::npos;
  EXPECT_EQ(ticks, 8u);
  EXPECT_GE(Clock::now() - opened, 2500ms);
}

TEST_F(Faults, ADataFolderWithSpacesAndNonASCIINamesWorks) {
  data = tmp / "my files" / "Ärger ünd 数据 'q'";
  start(kCoreInstalled + "rule compile\n  out compiled\n  touch-data marker/ok\n");
  auto r = twtest::rawRequest(kPort, flashRequest(kCompileOnly), 20s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"({"ok":true,"t":"done","uploaded":false})"), std::string::npos) << r.body;
  // The CLI got the folder through its config file, name intact.
  EXPECT_TRUE(fs::exists(data / "arduino15" / "marker" / "ok") ||
              fs::exists(data / "marker" / "ok"));
  auto calls = twtest::readCallLog(fake.log);
  ASSERT_FALSE(calls.empty());
  ASSERT_GE(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][1].rfind(data.string(), 0), 0u) << calls[0][1];
}

TEST_F(Faults, ADataFolderDeletedWhileServingFailsJobsClearlyAndServingGoesOn) {
  // Downloads go to a local port where nothing listens.
  start(kCoreInstalled, {{"TARNWICK_CLI_HOST", "127.0.0.1:9"}});
  EXPECT_NE(twtest::httpRequest(kPort, "GET", "/status").body.find("\"cli\":true"),
            std::string::npos);
  fs::remove_all(data);
  EXPECT_NE(twtest::httpRequest(kPort, "GET", "/status").body.find("\"cli\":false"),
            std::string::npos);
  auto r = twtest::rawRequest(kPort, flashRequest(kCompileOnly), 30s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("ok":false,"t":"done")"), std::string::npos) << r.body;
  EXPECT_FALSE(statusBusy());
  auto again = twtest::httpRequest(kPort, "GET", "/status");
  EXPECT_EQ(again.status, 200);
  // Nothing half-downloaded pretends to be the CLI.
  EXPECT_FALSE(fs::exists(data / "bin" / "arduino-cli"));
}

}  // namespace

namespace {

// The program writes its console lines into a pipe whose reader has gone: each write fails with
// a broken pipe, which must not end the program.
TEST(ConsoleGone, AClosedConsoleNeverEndsTheProgram) {
  twtest::holdServicePort();
  twtest::TempDir tmp;
  const fs::path data = tmp / "data";
  twtest::FakeCli fake = twtest::installFakeCli(data);
  twtest::writeScenario(fake.scenario, kCoreInstalled + "rule compile\n  out compiled\n");
  // head takes the first byte of the banner and exits, closing the pipe's only reader.
  AppProcess sh("/bin/sh", {"-c", "\"$TW\" | head -c 1 >/dev/null"},
                {{"TW", TW_BINARY},
                 {"TARNWICK_DIR", data.string()},
                 {"TARNWICK_NO_BROWSER", "1"},
                 {"TARNWICK_IDE_DIR", "none"}});
  ASSERT_TRUE(twtest::waitForPort(kPort));
  pid_t program = -1;
  for (auto [pid, state] : childrenOf(sh.pid())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(TW_BINARY))
      program = pid;
  }
  ASSERT_GT(program, 0);
  twtest::KillOnExit killProgram;
  killProgram.pid = program;
  // Wait until head has gone, so that every later console line meets a broken pipe.
  ASSERT_TRUE(eventually([&] { return childrenOf(sh.pid()).size() == 1; }, 5s));
  // A job prints its steps and its result on the console.
  for (int i = 0; i < 2; ++i) {
    auto r = twtest::rawRequest(kPort, flashRequest(kCompileOnly), 20s);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"({"ok":true,"t":"done","uploaded":false})"), std::string::npos)
        << r.body;
  }
  EXPECT_TRUE(twtest::processAlive(program));
  EXPECT_EQ(twtest::httpRequest(kPort, "GET", "/status").status, 200);
}

}  // namespace

namespace {

TEST_F(Faults, AReadOnlyDataFolderFailsTheJobWithItsReasonAndServingGoesOn) {
  // The fake CLI logs outside the folder, which it could not write either.
  start(kCoreInstalled + "rule compile\n  out compiled\n",
        {{"FAKE_CLI_LOG", (tmp / "cli.log").string()}});
  // Permission bits do not stop root, so the folder is made read-only with a bind mount.
  const std::string folder = data.string();
  if (std::system(("mount --bind '" + folder + "' '" + folder + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "bind mounts are not available here";
  tw::Defer unmount([&] { (void)std::system(("umount '" + folder + "'").c_str()); });
  ASSERT_EQ(std::system(("mount -o remount,bind,ro '" + folder + "'").c_str()), 0);
  ASSERT_FALSE(std::ofstream(data / "probe").good()) << "the folder is still writable";

  auto r = twtest::rawRequest(kPort, flashRequest(kCompileOnly), 20s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"({"error":"Could not save the sketch: )"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Read-only file system"), std::string::npos) << r.body;
  EXPECT_FALSE(statusBusy());
  EXPECT_EQ(twtest::httpRequest(kPort, "GET", "/status").status, 200);
}

}  // namespace
