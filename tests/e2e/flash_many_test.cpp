// POST /flash-many against the real binary, with the fake Arduino CLI in its data folder:
// one compile, then one uploader per port, side by side.
#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/version.h"
#include "monitor/port_owner.h"
#include "support/fake_cli.h"
#include "support/fake_cli_app.h"
#include "support/http_client.h"
#include "support/job_events.h"
#include "support/processes.h"
#include "support/pty_board.h"
#include "support/service.h"
#include "support/streamed_job.h"

using namespace std::chrono_literals;
using twtest::Event;
using twtest::eventually;
using twtest::HttpConnection;
using twtest::HttpResponse;
using twtest::jsonString;
using twtest::parseEvent;
using twtest::parseEvents;
using twtest::steps;

namespace {

// Runs jobs that compile a sketch once and upload it to several ports, and compares their records:
// the event stream, the fake CLI's call log and the console. A scenario passed to start() scripts
// what the CLI prints, how long it takes and how it ends. The request then goes out through
// many(), which reads the answer whole, or through StreamedJob, which lets a test act while the
// job runs. The call log shows which commands really ran, whatever the stream says. Jobs share one
// busy flag, so several tests also check that it clears.
constexpr int kPort = twtest::kServicePort;
const std::string kOrigin = twtest::kServiceOrigin;

// Scenario start for jobs that should get as far as the upload: the core counts as installed and
// the compile succeeds. Tests append their own upload rule.
const std::string kCoreInstalled =
    "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
    "rule compile\n  out Sketch uses 924 bytes (2%) of program storage space.\n";

// Must match the program's sentence to the letter; it is compared both in a port's event and on
// the console.
const std::string kUploadFailed =
    "Upload failed. Close Arduino IDE or any Serial Monitor using this port, check the cable, "
    "then try again. If it still fails on an ESP32, hold the BOOT button while it says "
    "Connecting.";

// With marker false the request lacks the program's own header, which the refusal test needs for
// its 403.
std::string post(const std::string& path, const std::string& body, bool marker = true) {
  return twtest::jsonPost(path, body, marker);
}

// An empty vector gives "ports":[], which the refusal tests use; COM3 and COM4 give
// "ports":["COM3","COM4"]. The \n in the raw string stays a JSON escape and becomes a line break
// only when the program parses the body.
std::string manyBody(const std::vector<std::string>& ports) {
  std::string list;
  for (const auto& p : ports) list += (list.empty() ? "" : ",") + jsonString(p);
  return R"({"code":"void setup(){}\nvoid loop(){}\n","fqbn":"arduino:avr:uno","ports":[)" + list +
         "]}";
}

// Just names, since the uploads go to the fake CLI and no device is created: usbPorts(3) gives
// /dev/ttyUSB0 to /dev/ttyUSB2. Up to ten names are also in sorted order; an eleventh, ttyUSB10,
// would sort before ttyUSB2.
std::vector<std::string> usbPorts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/dev/ttyUSB" + std::to_string(i));
  return out;
}

// A job whose stream the test reads as it arrives.
class StreamedJob : public twtest::StreamedJob {
 public:
  StreamedJob(const std::string& path, const std::string& body)
      : twtest::StreamedJob(post(path, body)) {}
  // Forwards to the base class and adds a default limit, so that tests can leave it out.
  std::vector<Event> rest(std::chrono::milliseconds limit = 20s) {
    return twtest::StreamedJob::rest(limit);
  }
};

class FlashManyTest : public twtest::FakeCliAppTest {
 protected:
  // Returns only when the answer is complete, so it suits tests that look at a finished job; those
  // that act in the middle use StreamedJob.
  HttpResponse many(const std::vector<std::string>& ports) {
    return twtest::rawRequest(kPort, post("/flash-many", manyBody(ports)), 30s);
  }
  // The ports of the fake's upload calls, and how many compiles it ran.
  std::vector<std::string> uploadPorts() const {
    std::vector<std::string> out;
    for (const auto& args : twtest::readCallLog(fake.log)) {
      // The subcommand is the third argument of a call. The size test keeps shorter calls from
      // being indexed, and the last test skips a --port without a value.
      auto at = std::find(args.begin(), args.end(), "--port");
      if (args.size() > 2 && args[2] == "upload" && at != args.end() && at + 1 != args.end())
        out.push_back(*(at + 1));
    }
    return out;
  }
  int compiles() const {
    int n = 0;
    for (const auto& args : twtest::readCallLog(fake.log))
      n += args.size() > 2 && args[2] == "compile";
    return n;
  }
};

// The port events of a stream, by port.
std::map<std::string, Event> portEvents(const std::vector<Event>& events) {
  // A second event for a port would replace the first, so the map's size counts ports, not events.
  // Indexing the map with a missing port adds an empty Event, which is why callers check the size
  // first.
  std::map<std::string, Event> out;
  for (const auto& e : events)
    if (e.t() == "port") out[e.str("port")] = e;
  return out;
}

}  // namespace

TEST_F(FlashManyTest, CompilesOnceAndTheUploadsInterleaveEachEventNamingItsPort) {
  start(kCoreInstalled +
        "rule upload\n  repeat 4 150 out writing\n  progress flash 10 KiB 2 100\n");
  const auto ports = usbPorts(3);
  HttpResponse r = many(ports);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-ndjson");
  EXPECT_TRUE(r.chunked);
  auto events = parseEvents(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile", "upload"}));
  // The raw text is compared, so the order of the keys and the absence of further members are
  // checked too.
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":true})");

  auto upload = std::find_if(events.begin(), events.end(),
                             [](const Event& e) { return e.str("s") == "upload"; });
  ASSERT_NE(upload, events.end());
  // Before the upload step nothing names a port; after it everything but the done event does,
  // and the only lines are the uploaders' own.
  for (auto it = events.begin(); it != upload; ++it) EXPECT_EQ(it->str("port"), "") << it->raw;
  std::vector<std::string> logPorts;
  std::map<std::string, int> progress;
  // The it + 1 in the condition leaves out the last event, the done event, which names no port.
  for (auto it = upload + 1; it + 1 != events.end(); ++it) {
    ASSERT_NE(std::find(ports.begin(), ports.end(), it->str("port")), ports.end()) << it->raw;
    if (it->t() == "log") {
      EXPECT_EQ(it->str("m"), "writing") << it->raw;
      logPorts.push_back(it->str("port"));
    } else if (it->t() == "progress") {
      EXPECT_EQ(it->str("k"), "flash") << it->raw;
      ++progress[it->str("port")];
    } else {
      EXPECT_EQ(it->t(), "port") << it->raw;
    }
  }
  // Three ports with four lines each.
  EXPECT_EQ(logPorts.size(), 12u);
  // Interleaved: some port's lines have another port's line between them.
  bool interleaved = false;
  // Looks for a port that comes back after another one. USB0, USB1, USB0 is found with i = 0 and j
  // = 1, while uploads run one after another, such as USB0, USB0, USB1, USB1, never match.
  for (std::size_t i = 0; i + 2 < logPorts.size() && !interleaved; ++i)
    for (std::size_t j = i + 1; j < logPorts.size() && !interleaved; ++j)
      if (logPorts[j] != logPorts[i])
        interleaved =
            std::find(logPorts.begin() + j, logPorts.end(), logPorts[i]) != logPorts.end();
  EXPECT_TRUE(interleaved) << r.body;
  // A lower bound only: the test does not fix how many progress events a port gets.
  for (const auto& p : ports) EXPECT_GE(progress[p], 1) << p;

  auto ends = portEvents(events);
  ASSERT_EQ(ends.size(), 3u) << r.body;
  for (const auto& p : ports)
    EXPECT_EQ(ends[p].raw, R"({"ok":true,"port":")" + p + R"(","t":"port"})");

  EXPECT_EQ(compiles(), 1);
  // Uploaders that start side by side reach the log in no fixed order, so the list is sorted
  // before it is compared.
  auto uploaded = uploadPorts();
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, ports);

  // The console: the steps once, a line per port, then the summary.
  ASSERT_TRUE(app->waitForOutput("  OK  flashed arduino:avr:uno on 3 boards\n", 5s))
      << app->output();
  const std::string out = app->output();
  // Searched as one piece, so that no other line may stand between the steps.
  EXPECT_NE(out.find("  > tools\n  > core\n  > compile\n  > upload\n"), std::string::npos) << out;
  for (const auto& p : ports)
    EXPECT_NE(out.find("  OK  flashed arduino:avr:uno on " + p + "\n"), std::string::npos) << out;
  // The uploaders' own lines go to the page and stay off the console.
  EXPECT_EQ(out.find("writing"), std::string::npos) << out;
  EXPECT_FALSE(statusBusy());
}

TEST_F(FlashManyTest, OnePortsFailureLeavesTheOthersToFinishAndTheDoneEventNamesIt) {
  // The rule for /dev/ttyUSB1 fails at once while the general one sleeps 600 ms, so the failure
  // should end first and the other two uploads are still running when it does.
  start(kCoreInstalled +
        "rule upload --fqbn * --port /dev/ttyUSB1\n  err avrdude: ser_open(): can't open device\n"
        "  exit 1\n"
        "rule upload\n  sleep 600\n  out avrdude: 924 bytes of flash verified\n");
  StreamedJob job("/flash-many", manyBody(usbPorts(3)));
  ASSERT_EQ(job.head().status, 200);
  auto events = job.rest();
  auto ends = portEvents(events);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends["/dev/ttyUSB1"].raw,
            R"({"error":")" + kUploadFailed + R"(","ok":false,"port":"/dev/ttyUSB1","t":"port"})");
  EXPECT_EQ(ends["/dev/ttyUSB0"].flag("ok"), true);
  EXPECT_EQ(ends["/dev/ttyUSB2"].flag("ok"), true);
  // The failed port ended first; the others still ran their uploads to the end.
  auto firstEnd =
      std::find_if(events.begin(), events.end(), [](const Event& e) { return e.t() == "port"; });
  EXPECT_EQ(firstEnd->str("port"), "/dev/ttyUSB1");
  // One line from each of the two uploads that were left to finish.
  int verified = 0;
  for (const auto& e : events) verified += e.str("m") == "avrdude: 924 bytes of flash verified";
  EXPECT_EQ(verified, 2);
  EXPECT_EQ(events.back().raw,
            R"({"error":"1 of 3 boards failed: /dev/ttyUSB1.","ok":false,"t":"done"})");

  ASSERT_TRUE(app->waitForOutput("  x 1 of 3 boards failed\n", 5s)) << app->output();
  const std::string out = app->output();
  EXPECT_NE(out.find("  x /dev/ttyUSB1: " + kUploadFailed + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  OK  flashed arduino:avr:uno on /dev/ttyUSB0\n"), std::string::npos);
  // The success summary must not appear; "1 of 3 boards failed" does not contain this text.
  EXPECT_EQ(out.find("on 3 boards"), std::string::npos) << out;
  EXPECT_FALSE(statusBusy());
}

TEST_F(FlashManyTest, AFailureBeforeTheUploadEndsTheJobAsASingleJobWould) {
  start(
      "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
      "rule compile\n  err x.ino:1: error: expected ';'\n  exit 1\n");
  HttpResponse r = many(usbPorts(2));
  auto events = parseEvents(r.body);
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile"}));
  EXPECT_TRUE(portEvents(events).empty()) << r.body;
  EXPECT_EQ(
      events.back().raw,
      R"({"error":"The code did not compile. The lines above show why.","ok":false,"t":"done"})");
  // The call log confirms that no uploader was started after the failed compile.
  EXPECT_TRUE(uploadPorts().empty());
  EXPECT_TRUE(app->waitForOutput("  x The code did not compile. The lines above show why.\n", 5s))
      << app->output();
}

// Stopped mid-compile or mid-upload, the job says what a single job says: the stop sentence in
// its done event (and in the event of every port whose upload it ended), and nothing more on the
// console after the stop message.
TEST_F(FlashManyTest, AJobThatTheProgramsStopEndsSaysSoAndNothingMore) {
  // Prints one line and then never ends by itself, so only the stop can end the job. The
  // indentation makes both lines part of the rule they are appended to.
  const std::string hang = "  out working...\n  hang\n";
  const std::pair<const char*, std::string> cases[] = {
      {"compile",
       "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
       "rule compile\n" +
           hang},
      {"upload", kCoreInstalled + "rule upload\n" + hang},
  };
  // Each stage gets a fresh start of the program, because the stop ends the one before.
  for (const auto& [stage, scenario] : cases) {
    SCOPED_TRACE(stage);
    start(scenario);
    StreamedJob job("/flash-many", manyBody(usbPorts(2)));
    // Two waits in this order: the step event says that the stage was reached, the CLI's own line
    // says that its process is running and can be stopped.
    ASSERT_TRUE(job.until([&](const Event& e) { return e.str("s") == stage; }));
    ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "working..."; }));
    const auto ports = portEvents(stopDuringJob(job));
    // A stop during the compile comes before any upload, so no port has an event. The stage is
    // turned into a string because comparing the bare pointers would compare addresses.
    EXPECT_EQ(ports.size(), std::string(stage) == "upload" ? 2u : 0u);
    for (const auto& [port, e] : ports) EXPECT_EQ(e.str("error"), twtest::kStoppedSentence) << port;
  }
}

TEST_F(FlashManyTest, AtMostEightUploadsRunAtOnce) {
  start(kCoreInstalled + "rule upload\n  out started\n  sleep 3000\n");
  // Ten ports are more than may run at once but fewer than the 17 that are refused.
  StreamedJob job("/flash-many", manyBody(usbPorts(10)));
  ASSERT_EQ(job.head().status, 200);
  // Waits for at least eight, so that a ninth upload started too early is not mistaken for a
  // timeout; the exact count follows after the pause.
  ASSERT_TRUE(eventually([&] { return uploadPorts().size() >= 8; }, 10s));
  // Each upload takes 3 s: for a while the ninth has no free place.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(uploadPorts().size(), 8u);
  auto events = job.rest();
  auto ends = portEvents(events);
  EXPECT_EQ(ends.size(), 10u);
  for (const auto& [port, e] : ends) EXPECT_EQ(e.flag("ok"), true) << port;
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":true})");
  // The two that had to wait ran once places came free, so none was dropped.
  EXPECT_EQ(uploadPorts().size(), 10u);
}

TEST_F(FlashManyTest, OneJobAtATimeAcrossBothRoutes) {
  start(kCoreInstalled + "rule upload\n  out uploading\n  sleep 1500\n");
  // The single route takes one "port" where the other takes a list of "ports".
  const std::string single =
      R"({"code":"void setup(){}","fqbn":"arduino:avr:uno","port":"/dev/ttyUSB0"})";
  {
    StreamedJob job("/flash-many", manyBody(usbPorts(2)));
    ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "uploading"; }));
    EXPECT_TRUE(statusBusy());
    for (const char* path : {"/flash", "/flash-many"}) {
      // Each route gets a well-formed body of its own kind, because a bad one would be answered
      // with 400 even while a job runs.
      HttpResponse r = twtest::rawRequest(
          kPort, post(path, path == std::string("/flash") ? single : manyBody(usbPorts(1))));
      EXPECT_EQ(r.status, 409) << path;
      EXPECT_EQ(r.body, "busy\n") << path;
    }
    // A bad request still gets its 400 while the job runs.
    EXPECT_EQ(twtest::rawRequest(kPort, post("/flash-many", manyBody({}))).status, 400);
    // The refused requests have not disturbed the running job.
    EXPECT_EQ(job.rest().back().raw, R"({"ok":true,"t":"done","uploaded":true})");
  }
  EXPECT_FALSE(statusBusy());
  {
    // The same the other way round: a single job holds off one for many ports.
    StreamedJob job("/flash", single);
    ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "uploading"; }));
    HttpResponse r = many(usbPorts(2));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "busy\n");
    EXPECT_EQ(job.rest().back().raw, R"({"ok":true,"t":"done","uploaded":true})");
  }
}

TEST_F(FlashManyTest, ClosingThePageCancelsEveryUpload) {
  // Each uploader starts a child of its own that would live on for 60 seconds, so cancelling must
  // end the children too and not just the CLI.
  start(kCoreInstalled + "rule upload\n  out uploading\n  spawn 60\n  hang\n");
  {
    StreamedJob job("/flash-many", manyBody(usbPorts(3)));
    // All three children must be in the log before the connection closes, or the cancel could come
    // before some uploads had begun.
    ASSERT_TRUE(eventually([&] { return spawned().size() == 3; }, 10s));
    // Three uploaders and their three children.
    ASSERT_TRUE(
        eventually([&] { return twtest::processesMentioning(data.string()).size() == 6; }, 5s));
    job.close();
  }
  auto children = spawned();
  // The limit of 2 s is far below the children's 60 s, so they cannot have ended by themselves.
  // Both the search by data folder and the recorded pids must agree that nothing is left.
  EXPECT_TRUE(eventually(
      [&] {
        return twtest::processesMentioning(data.string()).empty() &&
               std::none_of(children.begin(), children.end(),
                            [](pid_t p) { return twtest::processAlive(p); });
      },
      2s));
  EXPECT_TRUE(eventually([&] { return !statusBusy(); }, 2s));
  // Begins with the step line, so the message has to follow it directly, without a port's line in
  // between.
  const std::string cancelled = "  > upload\n  x Cancelled by the page: the upload was stopped.\n";
  EXPECT_TRUE(app->waitForOutput(cancelled, 5s)) << app->output();
  // The console has said why the uploads ended: no board's failure and no count follow. The job
  // has ended (the slot is free), so its lines are queued; they get a moment to come out.
  std::this_thread::sleep_for(300ms);
  const std::string out = app->output();
  ASSERT_NE(out.find(cancelled), std::string::npos) << out;
  // From the start of the message to the end of the output there must be nothing but the message
  // itself.
  EXPECT_EQ(out.substr(out.find(cancelled)), cancelled) << out;
}

TEST_F(FlashManyTest, BadRequestsAreRefusedOverHTTP) {
  start(kCoreInstalled);
  auto seventeen = usbPorts(17);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Left without its closing brace on purpose: a case adds either the brace alone or a "ports"
  // member and the brace.
  const std::string uno = R"({"code":"x","fqbn":"arduino:avr:uno")";
  // The lists with a repeated or unfit port also hold good ones, so a single bad entry must refuse
  // the whole request. The two COM3 entries are kept apart by COM4, so comparing neighbours alone
  // would not find them.
  const Case cases[] = {
      {"no ports", post("/flash-many", uno + "}"), 400, "bad request\n"},
      {"an empty list", post("/flash-many", manyBody({})), 400, "bad request\n"},
      {"17 ports", post("/flash-many", manyBody(seventeen)), 400, "bad request\n"},
      {"the same port twice", post("/flash-many", manyBody({"COM3", "COM4", "COM3"})), 400,
       "bad request\n"},
      {"a port outside the pattern", post("/flash-many", manyBody({"COM3", "/dev/serial/by-id/x"})),
       400, "bad request\n"},
      {"a port as a number", post("/flash-many", uno + R"(,"ports":[3]})"), 400, "bad request\n"},
      {"without the marker", post("/flash-many", manyBody({"COM3"}), false), 403,
       "missing origin or header\n"},
      {"GET", "GET /flash-many HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nConnection: close\r\n\r\n", 405,
       "POST only\n"},
  };
  for (const auto& c : cases) {
    HttpResponse r = twtest::rawRequest(kPort, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // No refused request got as far as running the CLI.
  EXPECT_TRUE(uploadPorts().empty());
  EXPECT_EQ(compiles(), 0);
}

namespace {

// Sends no "Connection: close", and carries both the origin and the marker header. The baud rate
// comes back in the monitor's open event.
std::string monitorRequest(const std::string& port) {
  return "GET /monitor?port=" + port + "&baud=115200 HTTP/1.1\r\nHost: " + twtest::kServiceHost +
         "\r\nOrigin: " + kOrigin + "\r\n" + tw::kMarkerHeader + ": " + tw::kMarker + "\r\n\r\n";
}

}  // namespace

TEST_F(FlashManyTest, AMonitorOnOneOfThePortsClosesBeforeItsUpload) {
  // The fake's upload fails unless no process holds the port when it starts.
  start(kCoreInstalled + "rule upload\n  port-free\n  out uploaded\n  sleep 1000\n");
  // Real pseudo-terminals instead of made-up names, because the monitor must open one and the
  // fake's port-free step looks at who holds it.
  twtest::PtyBoard watched, other;
  HttpConnection monitor(kPort);
  monitor.send(monitorRequest(watched.port()));
  ASSERT_EQ(monitor.readHead(10s).status, 200);
  ASSERT_EQ(monitor.readBodyLine(10s),
            R"({"baud":115200,"port":")" + watched.port() + R"(","t":"open"})");
  // The open event alone is the program's word; this waits until the device itself is seen open,
  // so the upload really finds it taken.
  ASSERT_TRUE(watched.waitOpen(true));

  StreamedJob job("/flash-many", manyBody({other.port(), watched.port()}));
  ASSERT_EQ(job.head().status, 200);
  // The monitor's stream ends with a reason instead of just breaking off. The text comes from the
  // program's own function, so its wording is not pinned here.
  EXPECT_EQ(monitor.readBodyLine(20s), R"({"error":")" +
                                           tw::serial::PortOwner::uploadReason(watched.port()) +
                                           R"(","ok":false,"t":"done"})");
  // This line can only appear after port-free has passed. The sleep that follows in the scenario
  // gives about a second in which to ask for a monitor.
  ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "uploaded"; }, 20s));
  // While the uploads run, no monitor opens on their ports.
  HttpResponse busy = twtest::rawRequest(kPort, monitorRequest(watched.port()));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "busy\n");
  auto events = job.rest();
  auto ends = portEvents(events);
  EXPECT_EQ(ends[watched.port()].flag("ok"), true) << ends[watched.port()].raw;
  EXPECT_EQ(ends[other.port()].flag("ok"), true) << ends[other.port()].raw;
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":true})");
  // Afterwards the port is the monitor's again.
  HttpConnection again(kPort);
  // Needs no pause before it: the done event has been read, and by then the port must be free for
  // a monitor again.
  again.send(monitorRequest(watched.port()));
  EXPECT_EQ(again.readHead(10s).status, 200);
  EXPECT_TRUE(watched.waitOpen(true));
}
