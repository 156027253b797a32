// The program as a whole: start-up, banner, configuration files, the busy port, a failed start,
// the stop signals, the header timeout and the browser launch, seen from outside the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "support/app_process.h"
#include "support/processes.h"
#include "support/proc_status.h"
#include "support/fake_cli.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/test_layout.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using twtest::AppProcess;
using twtest::readFile;
using twtest::TempDir;

namespace {

constexpr int kPort = twtest::kServicePort;

std::string banner(const std::string& dataDir) {
  const std::string rule(46, '=');
  return rule + "\n" + "  Tarnwick " TW_PROJECT_VERSION " by Quorvale\n" + rule + "\n" +
         "  Running at http://127.0.0.1:47210\n" +
         "  Keep this window open while you flash boards.\n" + "  Files are kept in: " + dataDir +
         "\n\n";
}

// The settings the CLI reads for a CLI data folder, with the downloads and user folders in
// dataDir.
std::map<std::string, std::string> expectedSettings(const std::string& data,
                                                    const std::string& dataDir) {
  return twtest::expectedConfig(data, dataDir + "/downloads", dataDir + "/Arduino");
}
std::map<std::string, std::string> settingsIn(const fs::path& file) {
  return twtest::configSettings(readFile(file));
}

// Starts the program and waits until it serves.
AppProcess startServing(const std::string& dataDir, AppProcess::Env env = {}) {
  AppProcess app = AppProcess::tarnwick(dataDir, std::move(env));
  EXPECT_TRUE(app.waitForOutput("  Files are kept in: " + dataDir + "\n\n")) << app.output();
  EXPECT_TRUE(twtest::waitForPort(kPort)) << app.output();
  return app;
}

// Sends a stop signal. ThreadSanitizer defers a signal that arrives while the receiving thread
// sits in accept4 until that call returns, so under it one connection lets the signal through.
void sendStop(AppProcess& app, int sig) {
  app.signal(sig);
#if defined(__SANITIZE_THREAD__)
  std::this_thread::sleep_for(50ms);
  (void)twtest::portOpen(kPort);
#endif
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(App, StartsWithTheExactBannerAndWritesBothConfigFiles) {
  TempDir dir;
  ::umask(022);
  // The data folder does not exist yet and is given with a trailing separator: the banner
  // shows it unchanged, the files inside it are joined cleanly.
  std::string dataDir = (dir / "data").string() + "/";
  std::string clean = (dir / "data").string();
  std::string ideDir = (dir / "no-ide-here").string();
  AppProcess app = startServing(dataDir, {{"TARNWICK_IDE_DIR", ideDir}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app.output(), banner(dataDir));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(settingsIn(dir / "data" / "arduino-cli.yaml"),
            expectedSettings(clean + "/arduino15", clean));
  EXPECT_EQ(settingsIn(dir / "data" / "arduino-cli-ide.yaml"), expectedSettings(ideDir, clean));
  EXPECT_EQ(fs::directory_iterator(dir / "data" / "bin"), fs::directory_iterator());
}

TEST(App, IdeReuseOffWritesOnlyTheOwnConfigFile) {
  TempDir dir;
  AppProcess app = startServing(dir.str(), {{"TARNWICK_IDE_DIR", "none"}});
  EXPECT_EQ(settingsIn(dir / "arduino-cli.yaml"),
            expectedSettings(dir.str() + "/arduino15", dir.str()));
  EXPECT_FALSE(fs::exists(dir / "arduino-cli-ide.yaml"));
}

TEST(App, StatusReportsTheCLIAndEveryRouteIsGuarded) {
  TempDir dir;
  AppProcess app = startServing(dir.str());
  auto status = [] { return twtest::httpRequest(kPort, "GET", "/status"); };
  twtest::HttpResponse r = status();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"app\":\"tarnwick\",\"busy\":false,\"cli\":false,\"os\":\"linux\",\"version\":\"1.0."
            "2\"}\n");
  twtest::writeFile(dir / "bin" / "arduino-cli", "");
  r = status();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"app\":\"tarnwick\",\"busy\":false,\"cli\":true,\"os\":\"linux\",\"version\":\"1.0."
            "2\"}\n");
  // The test page at "/", the 404 for any path no route takes; both behind the guard.
  r = twtest::httpRequest(kPort, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  r = twtest::httpRequest(kPort, "GET", "/nothing/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
  // Every route is guarded: a foreign host is refused on each of them.
  for (const char* path : {"/", "/status", "/ports", "/flash"}) {
    r = twtest::httpRequest(kPort, "GET", path, {{"Host", "evil.example:47210"}}, "", false);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "bad host\n") << path;
  }
}

TEST(App, SecondCopyReportsTheBusyPortRewritesTheConfigsAndExitsZero) {
  TempDir dir;
  AppProcess first = startServing(dir.str(), {{"TARNWICK_IDE_DIR", "/opt/ide"}});
  const std::string expected =
      "Tarnwick is already running (or port 47210 is busy). You can close this window.\n"
      "Press Enter to close.\n";
  for (bool byEnter : {true, false}) {
    twtest::writeFile(dir / "arduino-cli.yaml", "edited by hand\n");
    twtest::writeFile(dir / "arduino-cli-ide.yaml", "edited by hand\n");
    AppProcess second = AppProcess::tarnwick(dir.str(), {{"TARNWICK_IDE_DIR", "/opt/ide"}});
    ASSERT_TRUE(second.waitForOutput("Press Enter to close.\n")) << second.output();
    EXPECT_EQ(second.output(), expected);
    EXPECT_EQ(settingsIn(dir / "arduino-cli.yaml"),
              expectedSettings(dir.str() + "/arduino15", dir.str()));
    EXPECT_EQ(settingsIn(dir / "arduino-cli-ide.yaml"), expectedSettings("/opt/ide", dir.str()));
    // It waits for the user.
    EXPECT_EQ(second.waitExit(300ms), std::nullopt);
    if (byEnter) {
      second.writeStdin("\n");
    } else {
      second.writeStdin("no line feed, then the end of input");
      second.closeStdin();
    }
    EXPECT_EQ(second.waitExit(5s), 0) << (byEnter ? "after Enter" : "after end of input");
  }
  // The first copy is unharmed.
  EXPECT_EQ(twtest::httpRequest(kPort, "GET", "/status").status, 200);
}

TEST(App, UncreatableDataFolderEndsTheStartWithStatusOne) {
  TempDir dir;
  twtest::writeFile(dir / "plain", "a file, not a folder");
  std::string dataDir = (dir / "plain" / "data").string();
  AppProcess app = AppProcess::tarnwick(dataDir);
  ASSERT_TRUE(app.waitForOutput("Press Enter to close.\n")) << app.output();
  EXPECT_EQ(app.output(), "Tarnwick could not start: Could not create the folder " + dataDir +
                              ": Not a directory\nPress Enter to close.\n");
  EXPECT_EQ(app.waitExit(300ms), std::nullopt);
  app.closeStdin();
  EXPECT_EQ(app.waitExit(5s), 1);
}

TEST(App, AStartRemovesWhatAKilledRunLeftAndASecondCopyTouchesNothing) {
  TempDir dir, outside;
  const fs::path sketches = dir / "sketches";
  const fs::path bin = dir / "bin";
  auto plantSketch = [&](const std::string& name) {
    twtest::writeFile(sketches / name / name / (name + ".ino"), "void setup(){}\n");
  };
  // Left by a run that was killed: two jobs' scratch folders and a CLI install cut short.
  const std::vector<std::string> ours{"tw_0123456789ab", "tw_ffffffffffff"};
  for (const auto& name : ours) plantSketch(name);
  twtest::writeFile(bin / "cli-download", "part of an archive");
  twtest::writeFile(bin / "arduino-cli.part", "part of a program");
  // Beside them, names this program never makes, a file and a link that bear one of its names.
  const std::vector<std::string> foreign{
      "tw_notmine",      "tw_0123456789abc", "tw_0123456789a",    "tw_0123456789AB",
      "tw_0123456789ag", "xtw_0123456789ab", "tw_0123456789ab.d", "0123456789ab"};
  for (const auto& name : foreign) twtest::writeFile(sketches / name / "keep.txt", "mine\n");
  twtest::writeFile(sketches / "tw_aaaaaaaaaaaa", "a file\n");
  twtest::writeFile(outside / "precious.txt", "keep\n");
  fs::create_directory_symlink(outside.path(), sketches / "tw_bbbbbbbbbbbb");

  AppProcess first = startServing(dir.str());
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(sketches / name)) << name;
  EXPECT_FALSE(fs::exists(bin / "cli-download"));
  EXPECT_FALSE(fs::exists(bin / "arduino-cli.part"));
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(sketches / name / "keep.txt")) << name;
  EXPECT_EQ(readFile(sketches / "tw_aaaaaaaaaaaa"), "a file\n");
  EXPECT_TRUE(fs::is_symlink(sketches / "tw_bbbbbbbbbbbb"));
  EXPECT_EQ(readFile(outside / "precious.txt"), "keep\n");

  // While it serves, a second copy finds the port taken and leaves the first one's job folder
  // and CLI download alone.
  plantSketch(ours[0]);
  twtest::writeFile(bin / "cli-download", "an archive on its way");
  AppProcess second = AppProcess::tarnwick(dir.str());
  ASSERT_TRUE(second.waitForOutput("Press Enter to close.\n")) << second.output();
  second.closeStdin();
  EXPECT_EQ(second.waitExit(5s), 0);
  EXPECT_TRUE(fs::exists(sketches / ours[0] / ours[0] / (ours[0] + ".ino")));
  EXPECT_EQ(readFile(bin / "cli-download"), "an archive on its way");
}

TEST(App, StopSignalEndsTheProgramAfterItsGraceOfOneAndAHalfSecondsByDefault) {
  struct Case {
    int first, second;
    const char* graceMs;  // nullptr: the product's grace
    double atLeast, atMost;
  };
  // A closed terminal (SIGHUP) and quit (SIGQUIT) stop the program the same way. A shortened
  // grace still holds the exit back for that long and still absorbs a second signal.
  for (Case c : {Case{SIGINT, SIGINT, nullptr, 1.3, 3.0}, Case{SIGTERM, SIGINT, "800", 0.7, 2.5},
                 Case{SIGINT, SIGTERM, "800", 0.7, 2.5}, Case{SIGHUP, SIGQUIT, "800", 0.7, 2.5},
                 Case{SIGQUIT, SIGHUP, "800", 0.7, 2.5}}) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second) + ", grace " +
                 (c.graceMs ? c.graceMs : "default"));
    TempDir dir;
    AppProcess::Env env;
    if (c.graceMs) env["TARNWICK_TEST_STOP_GRACE_MS"] = c.graceMs;
    AppProcess app = startServing(dir.str(), env);
    std::string before = app.output();
    sendStop(app, c.first);
    ASSERT_TRUE(app.waitForOutput("  Stopping Tarnwick\xE2\x80\xA6\n", 5s)) << app.output();
    auto stopped = Clock::now();
    // A second signal within the stop sequence is absorbed.
    std::this_thread::sleep_for(300ms);
    sendStop(app, c.second);
    std::optional<int> status = app.waitExit(5s);
    double took = seconds(Clock::now() - stopped);
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(app.output(), before + "  Stopping Tarnwick\xE2\x80\xA6\n");
  }
}

// True while pid is a live process (a zombie counts as ended).
bool alive(pid_t pid) {
  std::string stat = twtest::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(App, StopSignalDuringAJobEndsThePendingProgressLineAndKillsTheCLI) {
  // The running command shows a download-progress line, leaves a grandchild holding the output
  // pipe, and never ends by itself. A compile runs under the request's context; a board package
  // install under the job's own context, which hangs from the root context, not the request.
  const std::string stage =
      "  progress esp32:tools 10 MiB 2 0\n  spawn 300\n  out running now\n  hang\n";
  struct Case {
    const char* name;
    std::string scenario;
  };
  const Case cases[] = {
      {"compile", "rule core list *\n  out [{\"id\":\"esp32:esp32\"}]\nrule compile *\n" + stage},
      {"core install", "rule core list *\n  out []\nrule core install *\n" + stage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    twtest::FakeCli cli = twtest::installFakeCli(dir.path());
    twtest::writeScenario(cli.scenario, c.scenario);
    // Whatever happens, no fake CLI is left hanging (each runs in a process group of its own,
    // which its spawned grandchild shares).
    tw::Defer killLeftovers([&] {
      for (pid_t pid : twtest::readSpawnedPids(cli.log))
        if (pid_t group = ::getpgid(pid); group > 0) ::kill(-group, SIGKILL);
    });
    AppProcess app = startServing(dir.str(), {{"TARNWICK_IDE_DIR", "none"}});
    twtest::HttpConnection job(kPort);
    ASSERT_TRUE(job.connected());
    std::string body =
        R"({"code":"void setup(){}\nvoid loop(){}\n","fqbn":"esp32:esp32:esp32","upload":false})";
    ASSERT_TRUE(job.send(
        "POST /flash HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: http://127.0.0.1:47210\r\n"
        "X-Tarnwick: 1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body));
    twtest::HttpResponse head = job.readHead(10s);
    ASSERT_EQ(head.status, 200) << head.statusLine;
    bool running = false;
    while (auto line = job.readBodyLine(10s)) {
      if (line->find("running now") != std::string::npos) {
        running = true;
        break;
      }
    }
    ASSERT_TRUE(running) << app.output();
    std::vector<pid_t> spawned = twtest::readSpawnedPids(cli.log);
    ASSERT_EQ(spawned.size(), 1u);
    ASSERT_TRUE(alive(spawned[0]));
    ASSERT_TRUE(app.waitForOutput("100.00%")) << app.output();

    sendStop(app, SIGINT);
    ASSERT_TRUE(app.waitForOutput("  Stopping Tarnwick\xE2\x80\xA6\n", 5s)) << app.output();
    // The progress line was ended before the stop message, which starts on a line of its own.
    std::string out = app.output();
    std::size_t stop = out.find("  Stopping Tarnwick\xE2\x80\xA6\n");
    std::size_t cr = out.rfind('\r', stop);
    ASSERT_NE(cr, std::string::npos) << out;
    const std::string last = "esp32:tools 10.00 MiB / 10.00 MiB 100.00% 00m00s";
    EXPECT_EQ(out.substr(cr, stop - cr),
              "\r    " + last + std::string(74 - last.size(), ' ') + "\n");
    // Cancelling the root context kills the CLI's whole process group before the exit.
    auto deadline = Clock::now() + 1200ms;
    while (alive(spawned[0]) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(spawned[0]));
    EXPECT_EQ(app.waitExit(5s), 0);
  }
}

// Standard output is a one-page pipe that nobody reads (a service manager's log that has
// stalled, a paused pager). Each compile shows far more progress lines than the pipe holds
// (every one a new item at 100.00%, so none is thinned out): a job still reaches its done event,
// and a stop signal during a job still ends the program at once with status 0.
TEST(App, AConsoleThatTakesNothingHoldsUpNeitherJobsNorTheStop) {
  std::string progress;
  for (int i = 0; i < 2000; ++i) progress += "  progress item" + std::to_string(i) + " 1 MiB 1 0\n";
  TempDir dir;
  twtest::FakeCli cli = twtest::installFakeCli(dir.path());
  twtest::writeScenario(cli.scenario,
                        "rule core list *\n  out [{\"id\":\"esp32:esp32\"}]\n"
                        "rule compile *\ntry 2\n" +
                            progress +
                            "  out running now\n  hang\n"
                            "rule compile *\n" +
                            progress + "  out compiled\n");
  AppProcess app = AppProcess::tarnwick(
      dir.str(), {{"TARNWICK_IDE_DIR", "none"}, {"TARNWICK_TEST_STOP_GRACE_MS", "200"}},
      AppProcess::Output::unread);
  ASSERT_TRUE(twtest::waitForPort(kPort));
  const std::string body =
      R"({"code":"void setup(){}\nvoid loop(){}\n","fqbn":"esp32:esp32:esp32","upload":false})";
  const std::string request =
      "POST /flash HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: http://127.0.0.1:47210\r\n"
      "X-Tarnwick: 1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Reads the job's stream up to the first line that holds text; empty when it never comes.
  auto readUntil = [](twtest::HttpConnection& job, const std::string& text) {
    while (auto line = job.readBodyLine(20s))
      if (line->find(text) != std::string::npos) return *line;
    return std::string();
  };

  {
    twtest::HttpConnection job(kPort);
    ASSERT_TRUE(job.connected());
    ASSERT_TRUE(job.send(request));
    ASSERT_EQ(job.readHead(10s).status, 200);
    EXPECT_EQ(readUntil(job, R"("t":"done")"), R"({"ok":true,"t":"done","uploaded":false})");
    // The stream ends once the job has cleaned up and cleared busy.
    EXPECT_EQ(job.readBodyLine(10s), std::nullopt);
  }

  twtest::HttpConnection job(kPort);
  ASSERT_TRUE(job.connected());
  ASSERT_TRUE(job.send(request));
  ASSERT_EQ(job.readHead(10s).status, 200);
  ASSERT_NE(readUntil(job, "running now"), "");
  EXPECT_NE(twtest::httpRequest(kPort, "GET", "/status").body.find("\"busy\":true"),
            std::string::npos);
  sendStop(app, SIGTERM);
  EXPECT_EQ(app.waitExit(5s), 0);
}

// The product's deadline, 10 s, is checked with the program's other waits in the unit tests;
// here the program runs with a short one.
TEST(App, HalfAHeaderIsCutOffAtTheHeaderDeadlineWhileOthersAreServed) {
  TempDir dir;
  AppProcess app = startServing(dir.str(), {{"TARNWICK_TEST_HEADER_TIMEOUT_MS", "2000"}});
  twtest::HttpConnection slow(kPort);
  ASSERT_TRUE(slow.connected());
  auto opened = Clock::now();
  ASSERT_TRUE(slow.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\n"));
  // Meanwhile another client is answered at once.
  auto asked = Clock::now();
  EXPECT_EQ(twtest::httpRequest(kPort, "GET", "/status").status, 200);
  EXPECT_LT(seconds(Clock::now() - asked), 1.0);
  // The half request gets no answer; the connection is closed about 2 s after it opened.
  twtest::HttpResponse r = slow.readResponse(6s);
  double took = seconds(Clock::now() - opened);
  EXPECT_EQ(r.status, 0) << r.statusLine;
  EXPECT_TRUE(slow.waitClosed(1s));
  EXPECT_GE(took, 1.9);
  EXPECT_LE(took, 4.5);
}

// A stand-in for xdg-open first on PATH: it records its arguments and its process id, then
// lingers (a second unless told) so that the test can look at its open descriptors, and exits
// with exitCode (xdg-open's 3 and 4 say that no browser could be found or started).
class FakeOpener {
 public:
  explicit FakeOpener(int exitCode = 0, int lingerSeconds = 1) {
    twtest::writeFile(dir_ / "xdg-open",
                      "#!/bin/sh\n"
                      "d=$(dirname \"$0\")\n"
                      "echo $$ > \"$d/pid\"\n"
                      "printf '%s\\n' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n"
                      "sleep " +
                          std::to_string(lingerSeconds) +
                          "\n"
                          "exit " +
                          std::to_string(exitCode) + "\n");
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
  }
  std::string path() const {
    const char* p = std::getenv("PATH");
    return dir_.str() + ":" + (p ? p : "/usr/bin:/bin");
  }
  bool called() const { return fs::exists(dir_ / "args"); }
  long pid() const { return std::stol(readFile(dir_ / "pid")); }
  std::string args() const { return readFile(dir_ / "args"); }
  // "fd -> target" for each descriptor the helper holds open, apart from the script itself.
  std::vector<std::string> fds() const {
    std::vector<std::string> out;
    std::string pid = readFile(dir_ / "pid");
    pid.erase(pid.find_last_not_of("\n") + 1);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (target == (dir_ / "xdg-open").string()) continue;
      out.push_back(e.path().filename().string() + " -> " + target);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempDir dir_;
};

TEST(App, BrowserOpensTheRootPageAboutSixHundredMillisecondsAfterTheBanner) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "TARNWICK_NO_BROWSER empty" : "TARNWICK_NO_BROWSER unset");
    TempDir dir;
    FakeOpener opener;
    AppProcess app =
        AppProcess::tarnwick(dir.str(), {{"TARNWICK_NO_BROWSER", value}, {"PATH", opener.path()}});
    ASSERT_TRUE(app.waitForOutput("  Files are kept in: " + dir.str() + "\n\n")) << app.output();
    auto shown = Clock::now();
    while (!opener.called() && Clock::now() - shown < 5s) std::this_thread::sleep_for(10ms);
    double took = seconds(Clock::now() - shown);
    ASSERT_TRUE(opener.called());
    EXPECT_EQ(opener.args(), "http://127.0.0.1:47210/\n");
    EXPECT_GE(took, 0.4);
    EXPECT_LE(took, 3.0);
    // Null streams and nothing else of ours (no listener, no connection, no pipe).
    EXPECT_EQ(opener.fds(),
              (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));
    // The helper is reaped once it has ended: no zombie child stays behind.
    auto deadline = Clock::now() + 5s;
    while (!twtest::childrenOf(app.pid()).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(twtest::childrenOf(app.pid()).empty());
    EXPECT_EQ(app.output(), banner(dir.str()));
  }
}

TEST(App, AKilledProgramTakesTheBrowserHelperWithIt) {
  TempDir dir;
  FakeOpener opener(0, 60);
  AppProcess app = AppProcess::tarnwick(
      dir.str(), {{"TARNWICK_NO_BROWSER", std::nullopt}, {"PATH", opener.path()}});
  auto until = Clock::now() + 5s;
  while (!opener.called() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(opener.called()) << app.output();
  const long helper = opener.pid();
  ASSERT_TRUE(twtest::processAlive(helper));
  app.signal(SIGKILL);
  app.waitExit();
  EXPECT_TRUE(twtest::waitUntilGone(helper, 2s)) << "the helper outlived the program";
}

TEST(App, AnyNonEmptyNoBrowserValueKeepsTheBrowserClosed) {
  for (const char* value : {"0"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    FakeOpener opener;
    AppProcess app =
        startServing(dir.str(), {{"TARNWICK_NO_BROWSER", value}, {"PATH", opener.path()}});
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(opener.called());
  }
}

TEST(App, WhereNoBrowserOpensTheConsoleSaysOnceWhereThePageIs) {
  const std::string line = "  Open http://127.0.0.1:47210/ in your browser to test a board.\n";
  // A helper that fails (no display), and no helper on PATH at all.
  for (bool helper : {true, false}) {
    SCOPED_TRACE(helper ? "xdg-open exits 3" : "no xdg-open");
    TempDir dir;
    FakeOpener opener(3);
    AppProcess app = AppProcess::tarnwick(
        dir.str(), {{"TARNWICK_NO_BROWSER", std::nullopt},
                    {"PATH", helper ? opener.path() : (dir / "empty").string()}});
    ASSERT_TRUE(app.waitForOutput(line, 10s)) << app.output();
    if (helper) {
      EXPECT_TRUE(opener.called());
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.output(), banner(dir.str()) + line);
  }
}

// --version and --help print and exit at once, unknown arguments get the help on standard
// error and status 2; none of them creates the data folder, opens the port or starts a browser.
TEST(App, ArgumentsPrintAndExitWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool helpOnStdout, helpOnStderr;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, false, false},          {{"--help"}, 0, true, false},
      {{"--verbose"}, 2, false, true},           {{"-h"}, 2, false, true},
      {{"--help", "--version"}, 2, false, true}, {{"sketch.ino"}, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir dir;
    FakeOpener opener;
    std::string data = (dir / "data").string();
    // The shell keeps the two streams apart, in files.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", TW_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    AppProcess app("/bin/sh", args,
                   {{"TARNWICK_DIR", data},
                    {"TARNWICK_NO_BROWSER", std::nullopt},
                    {"PATH", opener.path()},
                    {"OUT", (dir / "out").string()},
                    {"ERR", (dir / "err").string()}});
    auto status = app.waitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    std::string out = readFile(dir / "out"), err = readFile(dir / "err");
    const std::string helpStart =
        "Tarnwick " TW_PROJECT_VERSION
        ": compiles and uploads Arduino sketches for the Quorvale designer.\n";
    if (c.args[0] == "--version" && c.args.size() == 1) {
      EXPECT_EQ(out, "Tarnwick " TW_PROJECT_VERSION "\n");
    }
    const std::string& help = c.helpOnStdout ? out : err;
    if (c.helpOnStdout || c.helpOnStderr) {
      EXPECT_TRUE(help.starts_with(helpStart)) << help;
      for (const std::string& part :
           {std::string("http://127.0.0.1:47210/"), "Data folder: " + data + "\n",
            std::string("TARNWICK_DIR"), std::string("TARNWICK_IDE_DIR"),
            std::string("TARNWICK_NO_BROWSER"), std::string("https_proxy"),
            std::string("man tarnwick")})
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
      EXPECT_EQ(c.helpOnStdout ? err : out, "");
    }
    if (!c.helpOnStdout && !c.helpOnStderr) {
      EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(twtest::portOpen(kPort));
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(opener.called());
  }
}

}  // namespace
