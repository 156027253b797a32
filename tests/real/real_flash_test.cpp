// The real program with the real toolchain: the stand-in Arduino CLI (tests/real/real_cli.sh.in)
// compiles with Debian's arduino-builder and avr-gcc and uploads with avrdude into simulated Unos
// (tests/real/sim_uno.c), whose sketches then print on their ports.
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "support/fake_cli_app.h"
#include "support/http_client.h"
#include "support/job_events.h"
#include "support/page_sketch.h"
#include "support/service.h"
#include "support/sim_board.h"
#include "support/streamed_job.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::AppProcess;
using twtest::Event;
using twtest::HttpConnection;
using twtest::jsonString;
using twtest::logs;
using twtest::parseEvents;
using twtest::SimBoard;
using twtest::steps;

namespace {

constexpr int kPort = twtest::kServicePort;

// Gives each line its own newline, so an empty list becomes an empty string. The result serves as
// failure text for the checks below.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Writes the request out by hand so that a test can either read the whole answer (post) or hold
// the connection and drop it midway (the cancel test). Content-Length is the body's size in bytes,
// taken after the JSON is built, and "Connection: close" asks the server to end the connection
// after its one answer.
std::string flashRequest(const std::string& body) {
  return "POST /flash HTTP/1.1\r\nHost: " + twtest::kServiceHost +
         "\r\nOrigin: " + twtest::kServiceOrigin + "\r\n" + tw::kMarkerHeader + ": " + tw::kMarker +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// An empty port means compile only: the body then carries "upload":false in place of "port".
// jsonString supplies the quotes around code and port, so none are written here; adding them would
// break the JSON.
std::string job(const std::string& code, const std::string& port) {
  return R"({"fqbn":"arduino:avr:uno","code":)" + jsonString(code) +
         (port.empty() ? std::string(R"(,"upload":false)") : R"(,"port":)" + jsonString(port)) +
         "}";
}

// Compared with the raw text of the last event, so key order and spacing count as well as the
// values.
const std::string kUploaded = R"({"ok":true,"t":"done","uploaded":true})";

// The failing counterpart of kUploaded, also compared as raw text: "error" comes first, then "ok"
// and "t". The message passes through jsonString because it becomes a JSON string.
std::string failedWith(const std::string& error) {
  return "{\"error\":" + jsonString(error) + ",\"ok\":false,\"t\":\"done\"}";
}

// Runs the program for one test. A test makes its boards first, since their ports go into
// startReal, then calls post and compares the events, the console output and the sketches folder.
// The members app and data come from the base fixture.
class RealToolchainTest : public twtest::FakeCliAppTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps GoogleTest from running the test body, so the tests of this fixture
    // need no check of their own.
    if (!twtest::simBoardBuilt()) GTEST_SKIP() << "built without the AVR packages";
  }
  // Puts the stand-in CLI where the program looks for the CLI and starts the program, with the
  // boards' ports in the stand-in's board list and its build folders inside the data folder (so
  // that the tear-down finds every compiler the test left).
  void startReal(const std::vector<std::string>& boards, AppProcess::Env env = {}) {
    app.emplace(twtest::startOnRealCli(data, boards, data / "real-cli", std::move(env)));
    // Waits for the start-up line and then for the port itself, so that a test's first request
    // does not race the start. The ASSERT macros need a function that returns void, which is why
    // this helper hands nothing back.
    ASSERT_TRUE(app->waitForOutput("  Running at http://127.0.0.1:47210\n")) << app->output();
    ASSERT_TRUE(twtest::waitForPort(kPort)) << app->output();
  }
  // Returns once the response has been read, so the events are the finished stream and not a live
  // one. A bad status is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value; callers check for an empty list before they use back().
  std::vector<Event> post(const std::string& body) {
    auto r = twtest::rawRequest(kPort, flashRequest(body), 60s);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseEvents(r.body);
  }
  // A folder that was never created counts as empty. If the folder cannot be read, is_empty with
  // an error code returns false, so a failed look counts as "not empty" instead of letting a test
  // pass.
  bool sketchesEmpty() const {
    std::error_code ec;
    return !fs::exists(data / "sketches") || fs::is_empty(data / "sketches", ec);
  }
};

// The compiler's two size lines, with the sketch's size.
std::optional<long> sketchSize(const std::vector<std::string>& lines) {
  // Both patterns fix the maximum (32256 and 2048 bytes), so a build for a board with other sizes
  // does not match. The regexes are static because building them is costly and they never change.
  static const std::regex uses(
      R"(^Sketch uses ([0-9]+) bytes \([0-9]+%\) of program storage space\. Maximum is 32256 bytes\.$)");
  static const std::regex globals(
      R"(^Global variables use [0-9]+ bytes \([0-9]+%\) of dynamic memory, leaving [0-9]+ bytes for local variables\. Maximum is 2048 bytes\.$)");
  std::optional<long> size;
  bool sawGlobals = false;
  for (const auto& l : lines) {
    std::smatch m;
    // Only the first group, the byte count, is kept: "Sketch uses 1862 bytes (5%) of program
    // storage space. Maximum is 32256 bytes." gives 1862. Should the line appear twice, the later
    // one wins.
    if (std::regex_match(l, m, uses)) size = std::stol(m[1]);
    if (std::regex_match(l, globals)) sawGlobals = true;
  }
  // The size is handed out only if the line on global variables was seen too, so one check for a
  // value covers both lines.
  return sawGlobals ? size : std::nullopt;
}

}  // namespace

TEST_F(RealToolchainTest, TheDefaultSketchIsCompiledUploadedAndRunsOnTheBoard) {
  SimBoard board;
  startReal({board.port()});
  const std::string sketch = twtest::pageSketch();
  // The end of this test waits for exactly this greeting on the port. Checking the sketch first
  // makes a changed default sketch fail here, with a clear cause, and not as a ten-second wait for
  // text that cannot come.
  ASSERT_NE(sketch.find("Serial.println(\"Hello from Tarnwick\");"), std::string::npos);

  auto events = post(job(sketch, board.port()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile", "upload"}));
  EXPECT_EQ(events.back().raw, kUploaded) << joined(logs(events));
  auto lines = logs(events);
  EXPECT_TRUE(sketchSize(lines)) << joined(lines);
  // avrdude is quiet as the real CLI calls it: a good upload adds no line.
  for (const auto& l : lines) EXPECT_EQ(l.find("avrdude"), std::string::npos) << l;
  // The console line does not travel with the HTTP response, so it is waited for instead of being
  // read at once.
  EXPECT_TRUE(app->waitForOutput("  OK  flashed arduino:avr:uno on " + board.port() + "\n", 5s));
  EXPECT_TRUE(sketchesEmpty());

  // Opening the port resets the board; the bootloader waits a second, then the sketch prints.
  std::string out = twtest::readPortUntil(board.port(), "Hello from Tarnwick\r\n", 10s);
  EXPECT_NE(out.find("Hello from Tarnwick\r\n"), std::string::npos) << out;
}

// Ties two tools together: the size the compiler reports must be the byte count avrdude reads,
// writes and verifies.
TEST_F(RealToolchainTest, AVerboseUploadStreamsAvrdudesLinesInOrder) {
  SimBoard board;
  startReal({board.port()}, {{"REAL_CLI_VERBOSE", "1"}});
  auto events = post(job(twtest::pageSketch(), board.port()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().raw, kUploaded);
  auto lines = logs(events);
  auto size = sketchSize(lines);
  ASSERT_TRUE(size) << joined(lines);
  // Made of digits only, so it can be put into the patterns below without escaping.
  const std::string n = std::to_string(*size);
  // The upload's lines, blank lines aside, as avrdude prints them for a real Uno; the progress
  // bars reach the page as one line each once they end.
  std::vector<std::string> upload;
  bool inUpload = false;
  for (const auto& e : events) {
    // Each step event switches the flag, so lines are collected from the upload step on and
    // collection would stop at a following step.
    if (e.str("t") == "step") inUpload = e.str("s") == "upload";
    if (inUpload && e.str("t") == "log" && !e.str("m").empty()) upload.push_back(e.str("m"));
  }
  // One pattern per line, in order, each for the whole line. Fifty "#" with 100% is a finished
  // bar, so a bar sent half drawn would not match.
  const std::vector<std::regex> expected = {
      std::regex(R"(^avrdude: AVR device initialized and ready to accept instructions$)"),
      std::regex(R"(^avrdude: device signature = 0x1e950f \(probably m328p\)$)"),
      std::regex(R"(^avrdude: reading input file .*/tw_[0-9a-f]{12}\.ino\.hex for flash$)"),
      std::regex(R"(^ +with )" + n + R"( bytes in 1 section within \[0, 0x[0-9a-f]+\]$)"),
      std::regex(R"(^ +using [0-9]+ pages and [0-9]+ pad bytes$)"),
      std::regex(R"(^avrdude: writing )" + n + R"( bytes flash \.\.\.$)"),
      std::regex(R"(^Writing \| #{50} \| 100% [0-9.]+s$)"),
      std::regex(R"(^avrdude: )" + n + R"( bytes of flash written$)"),
      std::regex(R"(^avrdude: verifying flash memory against .*\.ino\.hex$)"),
      std::regex(R"(^Reading \| #{50} \| 100% [0-9.]+s$)"),
      std::regex(R"(^avrdude: )" + n + R"( bytes of flash verified$)"),
      std::regex(R"(^avrdude done\.  Thank you\.$)"),
  };
  // Must be an ASSERT: the loop runs over expected and uses the same index in upload, which would
  // be read past its end if lines were missing.
  ASSERT_EQ(upload.size(), expected.size()) << joined(upload);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_match(upload[i], expected[i])) << i << ": " << upload[i];
}

TEST_F(RealToolchainTest, ACompileErrorShowsTheCompilersLinesAndUploadsNothing) {
  SimBoard board;
  startReal({board.port()});
  auto events = post(job("void setup() {\n  int x = 1\n}\nvoid loop() {}\n", board.port()));
  ASSERT_FALSE(events.empty());
  // A port was given, so the job did ask for an upload; the list ending at "compile" shows that
  // the failed compile stopped it.
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile"}));
  EXPECT_EQ(events.back().raw, failedWith("The code did not compile. The lines above show why."));
  // The compiler names the sketch file and the line: 3 (the brace after the missing ";").
  static const std::regex error(
      R"(^.*/tw_[0-9a-f]{12}\.ino:3:1: error: expected .*;.* before .*\}.* token$)");
  auto lines = logs(events);
  // One matching line is enough, because the compiler prints other lines around the error, such as
  // the source text.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return std::regex_match(l, error);
  })) << joined(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exit status 1"), lines.end()) << joined(lines);
  EXPECT_TRUE(sketchesEmpty());
}

// Each case runs its own program and, where it needs one, its own board. It checks the last event,
// which gives the cause for the user, and the complete list of upload lines from the tools.
TEST_F(RealToolchainTest, UploadFailuresShowAvrdudesLinesThenTheirCause) {
  struct Case {
    const char* name;
    bool board;  // a board that never enters the bootloader, or no board at all
    std::vector<std::string> lines;
    std::string error;  // PORT stands for the port
  };
  const Case cases[] = {
      {"no board on the port",
       false,
       {"avrdude OS error: cannot open port /dev/ttyTW404: No such file or directory",
        "avrdude error: unable to open programmer arduino on port /dev/ttyTW404",
        "Failed uploading: uploading error: exit status 1"},
       "PORT is not there any more: the board was unplugged or came back on another port. Press "
       "Refresh, pick its port and try again."},
      {"a board that never enters the bootloader",
       true,
       {"avrdude error: programmer is not responding",
        "avrdude warning: attempt 1 of 1: not in sync: resp=0x00",
        "avrdude error: unable to open programmer arduino on port PORT",
        "Failed uploading: uploading error: exit status 1"},
       "The board on PORT did not answer the uploader. Check that Board matches the board on PORT "
       "(an older Nano needs its old-bootloader variant) and that nothing is wired to pins 0 and "
       "1, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so a case's board lives until the end of its round, after the
    // program using it has been let go.
    std::optional<SimBoard> board;
    if (c.board) board.emplace(SimBoard::Options{.ignoreReset = true, .hex = ""});
    std::string port = board ? board->port() : "/dev/ttyTW404";
    // avrdude tries once instead of ten times (about 56 s).
    startReal({}, {{"REAL_CLI_UPLOAD_ATTEMPTS", "1"}});
    auto events = post(job(twtest::pageSketch(), port));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile", "upload"}));
    // Replaces every PORT, since both messages hold it twice. With port /dev/pts/3, "The board on
    // PORT did" has its first match at 13 and the search goes on from 14; the path put in holds no
    // upper-case PORT, so the loop ends.
    auto withPort = [&](std::string l) {
      for (auto at = l.find("PORT"); at != std::string::npos; at = l.find("PORT", at + 1))
        l.replace(at, 4, port);
      return l;
    };
    EXPECT_EQ(events.back().raw, failedWith(withPort(c.error)));
    std::vector<std::string> upload;
    bool inUpload = false;
    for (const auto& e : events) {
      if (e.str("t") == "step") inUpload = e.str("s") == "upload";
      if (inUpload && e.str("t") == "log") upload.push_back(e.str("m"));
    }
    std::vector<std::string> want = c.lines;
    // One replacement per line is enough here, as no expected line holds PORT more than once.
    for (auto& l : want)
      if (auto at = l.find("PORT"); at != std::string::npos) l.replace(at, 4, port);
    // Compares the whole list, so an extra line, a blank one included, or a changed order fails as
    // well. Unlike the verbose test, nothing is filtered out beforehand.
    EXPECT_EQ(upload, want);
    EXPECT_TRUE(sketchesEmpty());
    // Needed before the next round: startReal evaluates the new program as the argument of
    // emplace, before emplace destroys the old one, so without this reset two programs would want
    // the same port.
    app.reset();
  }
}

TEST_F(RealToolchainTest, ClosingThePageDuringARealCompileEndsTheCompilerAtOnce) {
  startReal({});
  HttpConnection c(kPort);
  // The empty port makes this a compile-only job, so closing the connection can only interrupt a
  // compile, never an upload.
  ASSERT_TRUE(c.send(flashRequest(job(twtest::pageSketch(), ""))));
  // Reads only the response head. The body is still being streamed, which leaves the job running
  // and the connection open to be closed below.
  ASSERT_EQ(c.readHead(10s).status, 200);
  // The first compile of a build folder builds the Arduino core too: over a second of avr-gcc.
  auto running = [&](bool compilersOnly) {
    std::vector<long> out;
    // The build folders lie inside the data folder, so the job's processes can be found by that
    // path in their command lines. "avr-g" covers avr-gcc and avr-g++, and "cc1" covers cc1plus.
    // With compilersOnly false, whatever names the folder counts.
    for (long pid : twtest::processesMentioning(data.string())) {
      std::string cmd = twtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
      bool compiler =
          cmd.find("avr-g") != std::string::npos || cmd.find("cc1") != std::string::npos;
      if (compiler || !compilersOnly) out.push_back(pid);
    }
    return out;
  };
  // Closing before a compiler is seen would prove nothing, as there would be no compiler to end.
  ASSERT_TRUE(twtest::eventually([&] { return !running(true).empty(); }, 20s));
  c.close();
  // arduino-builder, the stand-in and every compiler they started.
  EXPECT_TRUE(twtest::eventually([&] { return running(false).empty(); }, 1s))
      << running(false).size() << " processes left";
  // Removing the sketch folder is separate from ending the processes, so it gets a wait of its
  // own.
  EXPECT_TRUE(twtest::eventually([&] { return sketchesEmpty(); }, 2s));
  // The page stopped the compile: that is what the console says, and nothing about the code.
  EXPECT_TRUE(app->waitForOutput("  x Cancelled by the page: the compile was stopped.\n", 5s))
      << app->output();
  // This check for a missing text means something only after the wait above: by then the program
  // has reported how the job ended.
  EXPECT_EQ(app->output().find("did not compile"), std::string::npos) << app->output();
}

TEST_F(RealToolchainTest, ThePortListShowsEachSimulatedBoard) {
  SimBoard first, second;
  // With equal ports the two expected entries could not be told apart.
  ASSERT_NE(first.port(), second.port());
  startReal({first.port(), second.port(), "/dev/ttyTW404"});
  auto r = twtest::httpRequest(kPort, "GET", "/ports");
  ASSERT_EQ(r.status, 200);
  // The part both entries share. The answer is compared as text, so the order of the keys matters,
  // and the boards must come in the order they were given to startReal.
  const std::string board =
      "\"board\":\"Arduino Uno (simulated)\",\"fqbn\":\"arduino:avr:uno\",\"vid\":\"0x2341\","
      "\"pid\":\"0x0043\",\"chip\":\"Arduino\"}";
  auto entry = [&](const std::string& port) {
    return "{\"address\":\"" + port + "\",\"label\":\"" + port + "\"," + board;
  };
  // The port with no board behind it is not listed.
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"ports\":[" + entry(first.port()) + "," + entry(second.port()) + "]}\n");
  // Both stop on SIGTERM, at once and cleanly.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

// The stand-in's own answers to the command lines that do not reach the tools.
TEST(StandInCli, AnswersTheProgramsOtherCommandsAndRefusesOtherBoards) {
  // A plain TEST does not run the fixture's SetUp, so the skip is repeated here.
  if (!twtest::simBoardBuilt()) GTEST_SKIP() << "built without the AVR packages";
  twtest::TempDir tmp;
  // The folder stays empty. The cases that name it are all refused because of their board, so no
  // sketch file is needed.
  fs::create_directories(tmp / "Sketch");
  struct Case {
    std::vector<std::string> args;  // after "--config-file <file>"
    int status;
    std::string output;  // standard output and standard error
  };
  const std::string sketch = (tmp / "Sketch").string();
  const Case cases[] = {
      {{"board", "list", "--format", "json"}, 0, "{}\n"},
      {{"core", "list", "--format", "json"},
       0,
       R"({"platforms":[{"id":"arduino:avr","installed_version":"1.8.7","name":"Arduino AVR Boards"}]})"
       "\n"},
      {{"core", "update-index"}, 0, ""},
      {{"core", "install", "arduino:avr"}, 0, "Platform arduino:avr@1.8.7 already installed\n"},
      {{"core", "install", "esp32:esp32"},
       1,
       "Error during install: Platform 'esp32:esp32' not found\n"},
      {{"lib", "install", "Servo"}, 1, "Error installing Servo: Library 'Servo' not found\n"},
      {{"compile", "--fqbn", "esp32:esp32:esp32", sketch},
       1,
       "Error during build: Platform 'esp32:esp32' not found: platform not installed\n"},
      {{"upload", "--fqbn", "esp32:esp32:esp32c3:CDCOnBoot=cdc", "--port", "/dev/ttyUSB0", sketch},
       1,
       "Error during Upload: Platform 'esp32:esp32' not found: platform not installed\n"},
      {{"compile", "--fqbn", "arduino:avr:nano", sketch},
       1,
       "Error during build: Invalid FQBN: board arduino:avr:nano not found\n"},
  };
  for (const auto& c : cases) {
    // Each command line starts with the config option, as the program's own calls do; the test
    // itself writes no cli.yaml at that path.
    std::vector<std::string> args{"--config-file", (tmp / "cli.yaml").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The board list gets no value here, which goes with the first case: "board list" answers with
    // an empty object.
    AppProcess cli(twtest::realCliPath(), args, {{"REAL_CLI_BOARDS", std::nullopt}});
    EXPECT_EQ(cli.waitExit(10s), c.status) << c.args[0] << " " << c.args[1];
    // The output is read on a thread of its own, which may still hold the last bytes.
    if (!c.output.empty()) cli.waitForOutput(c.output, 5s);
    // An exact comparison, so unexpected output fails too. That matters for "core update-index",
    // which must print nothing and for which the wait above is skipped.
    EXPECT_EQ(cli.output(), c.output) << c.args[0] << " " << c.args[1];
  }
}

namespace {

// Like flashRequest, but for /flash-many and with a list of ports. A comma goes before each port
// except the first, so two ports give "/dev/pts/1","/dev/pts/2" and an empty list gives [].
std::string manyRequest(const std::vector<std::string>& ports) {
  std::string list;
  for (const auto& p : ports) list += (list.empty() ? "" : ",") + jsonString(p);
  const std::string body = R"({"fqbn":"arduino:avr:uno","code":)" +
                           jsonString(twtest::pageSketch()) + R"(,"ports":[)" + list + "]}";
  return "POST /flash-many HTTP/1.1\r\nHost: " + twtest::kServiceHost +
         "\r\nOrigin: " + twtest::kServiceOrigin + "\r\n" + tw::kMarkerHeader + ": " + tw::kMarker +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The "ok" of each port event, by port.
std::map<std::string, std::optional<bool>> portResults(const std::vector<Event>& events) {
  // Keyed by port, so the order in which the boards finish does not matter. A second event for the
  // same port would replace the first. Tests compare the whole map, which makes a missing or an
  // additional port fail too.
  std::map<std::string, std::optional<bool>> out;
  for (const auto& e : events)
    if (e.str("t") == "port") out[e.str("port")] = e.flag("ok");
  return out;
}

}  // namespace

TEST_F(RealToolchainTest, OneJobFlashesThreeBoardsAtOnceAndEachRunsTheSketch) {
  SimBoard a, b, c;
  const std::vector<std::string> ports{a.port(), b.port(), c.port()};
  startReal(ports);
  auto r = twtest::rawRequest(kPort, manyRequest(ports), 120s);
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = parseEvents(r.body);
  ASSERT_FALSE(events.empty());
  // Three boards still give one compile step and one upload step: the sketch is built once and the
  // uploads share a step.
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile", "upload"}));
  EXPECT_EQ(events.back().raw, kUploaded) << r.body;
  EXPECT_EQ(portResults(events), (std::map<std::string, std::optional<bool>>{
                                     {a.port(), true}, {b.port(), true}, {c.port(), true}}))
      << r.body;
  EXPECT_TRUE(app->waitForOutput("  OK  flashed arduino:avr:uno on 3 boards\n", 5s))
      << app->output();
  EXPECT_TRUE(sketchesEmpty());
  // The boards can be read one after another: opening a port resets its board, so the greeting is
  // printed anew for each reader.
  for (const auto& port : ports) {
    std::string out = twtest::readPortUntil(port, "Hello from Tarnwick\r\n", 10s);
    EXPECT_NE(out.find("Hello from Tarnwick\r\n"), std::string::npos) << port << ": " << out;
  }
}

TEST_F(RealToolchainTest, ABoardThatNeverAnswersFailsAloneAmongThree) {
  SimBoard a, c;
  // The silent board is placed between the two good ones in the list, so the test also shows that
  // the port after the failing one is still served.
  SimBoard silent(SimBoard::Options{.ignoreReset = true, .hex = ""});
  const std::vector<std::string> ports{a.port(), silent.port(), c.port()};
  // avrdude tries once instead of ten times (about 56 s).
  startReal(ports, {{"REAL_CLI_UPLOAD_ATTEMPTS", "1"}});
  auto r = twtest::rawRequest(kPort, manyRequest(ports), 120s);
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = parseEvents(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(portResults(events), (std::map<std::string, std::optional<bool>>{
                                     {a.port(), true}, {silent.port(), false}, {c.port(), true}}))
      << r.body;
  // The comparison of results above already requires a port event for the silent board, so this
  // loop cannot pass merely by finding none.
  for (const auto& e : events) {
    if (e.str("t") == "port" && e.str("port") == silent.port()) {
      const std::string& p = silent.port();
      EXPECT_EQ(e.str("error"),
                "The board on " + p + " did not answer the uploader. Check that Board matches " +
                    "the board on " + p + " (an older Nano needs its old-bootloader variant) and " +
                    "that nothing is wired to pins 0 and 1, then try again.")
          << e.raw;
    }
  }
  // avrdude's lines for the silent board arrive named by its port.
  bool notResponding = false;
  for (const auto& e : events)
    notResponding |= e.str("port") == silent.port() &&
                     e.str("m") == "avrdude error: programmer is not responding";
  EXPECT_TRUE(notResponding) << r.body;
  // The job as a whole counts as failed when one board fails; its last event gives the count and
  // names the port.
  EXPECT_EQ(events.back().raw, failedWith("1 of 3 boards failed: " + silent.port() + "."));
  EXPECT_TRUE(app->waitForOutput("  x 1 of 3 boards failed\n", 5s)) << app->output();
  // The two good boards must really run the new sketch, not just be reported as flashed, although
  // the job ended with an error.
  for (const auto& port : {a.port(), c.port()}) {
    std::string out = twtest::readPortUntil(port, "Hello from Tarnwick\r\n", 10s);
    EXPECT_NE(out.find("Hello from Tarnwick\r\n"), std::string::npos) << port << ": " << out;
  }
}
