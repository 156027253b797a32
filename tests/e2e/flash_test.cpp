// POST /flash against the real binary, with the fake Arduino CLI in its data folder.
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "support/app_process.h"
#include "support/fake_cli.h"
#include "support/fake_cli_app.h"
#include "support/http_client.h"
#include "support/job_events.h"
#include "support/processes.h"
#include "support/service.h"
#include "support/streamed_job.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::AppProcess;
using twtest::Event;
using twtest::HttpConnection;
using twtest::HttpResponse;
using twtest::jsonString;
using twtest::logs;
using twtest::parseEvent;
using twtest::parseEvents;
using twtest::steps;

namespace {

// Drives the running program end to end: each test gives the fake CLI a scenario, sends a job to
// /flash, then compares what came back with what happened. The evidence comes from four places:
// the streamed JSON events, the fake's log of command lines, the program's console output and the
// sketches folder on disk. The program must be up and its port open before the first request.
// Tests that need a job in mid-flight read the stream event by event until a known line appears,
// and then act. Loops that start the program several times clear the old process and call log
// between rounds, because call counts and console checks would otherwise mix.
constexpr int kPort = twtest::kServicePort;
const std::string kOrigin = twtest::kServiceOrigin;

// Both the plain post() and the streaming StreamedJob build their request here, so a job read at
// the end and one read live send the same bytes.
std::string request(const std::string& body) { return twtest::jsonPost("/flash", body); }

// The extra text is pasted in just before the closing brace, so it has to bring its own leading
// comma, as in ,"port":"". The \n in the raw string stays a backslash and an n, which JSON then
// decodes to a line break.
std::string compileOnly(const std::string& fqbn = "arduino:avr:uno",
                        const std::string& extra = "") {
  return R"({"code":"void setup(){}\nvoid loop(){}\n","fqbn":)" + jsonString(fqbn) +
         R"(,"upload":false)" + extra + "}";
}

// Leaves out "upload" altogether: a job without that field uploads, as the "uploaded":true answers
// below confirm. Extra text needs its leading comma here too.
std::string withUpload(const std::string& port, const std::string& extra = "") {
  return R"({"code":"void setup(){}","fqbn":"arduino:avr:uno","port":)" + jsonString(port) + extra +
         "}";
}

using twtest::eventually;
using twtest::processesMentioning;

// Scenario pieces for the fake CLI.
const std::string kCoreInstalled =
    "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n";
// Neither rule has an exit line, and jobs built on them are expected to succeed. Each prints one
// line, which tests that compare whole log lists have to count.
const std::string kQuickBuild =
    "rule compile\n  out Sketch uses 924 bytes (2%) of program storage space.\n"
    "rule upload\n  out avrdude: 924 bytes of flash verified\n";

// Adds the request and inspection helpers to the base fixture, which supplies the program, its
// data folder and the fake's files.
class FlashTest : public twtest::FakeCliAppTest {
 protected:
  HttpResponse post(const std::string& body) { return twtest::rawRequest(kPort, request(body)); }

  // The command lines the fake received, without "--config-file <path>", joined by spaces.
  std::vector<std::string> calls(bool withConfig = false) const {
    std::vector<std::string> out;
    for (const auto& args : twtest::readCallLog(fake.log)) {
      // The size test comes first so that a command line with fewer than two arguments is never
      // indexed; such a line is kept whole.
      std::size_t from = (!withConfig && args.size() >= 2 && args[0] == "--config-file") ? 2 : 0;
      std::string joined;
      for (std::size_t i = from; i < args.size(); ++i) joined += (i > from ? " " : "") + args[i];
      out.push_back(joined);
    }
    return out;
  }
  // A folder that does not exist counts as empty, so this also holds before a first job has
  // created it. If the folder cannot be read, is_empty reports false and the check leans towards
  // "something is left".
  bool sketchesEmpty() const {
    std::error_code ec;
    return !fs::exists(data / "sketches") || fs::is_empty(data / "sketches", ec);
  }
};

// A /flash job whose stream the test reads as it arrives.
class StreamedJob : public twtest::StreamedJob {
 public:
  // Takes just the JSON body and wraps it with request(), so callers pass the same strings as they
  // pass to post().
  explicit StreamedJob(const std::string& body) : twtest::StreamedJob(request(body)) {}
  // Supplies a default limit of 15 s, so that a job that never ends fails the test instead of
  // hanging it.
  std::vector<Event> rest(std::chrono::milliseconds limit = 15s) {
    return twtest::StreamedJob::rest(limit);
  }
};

}  // namespace

// One program serves the whole table, so every accepted job has to be finished before the next
// case is posted; a job still running would turn the next 200 into a 409.
TEST_F(FlashTest, RequestChecksAnswerInOrderOverHTTP) {
  start(kCoreInstalled + kQuickBuild);
  std::string code300k = std::string(300000, 'a');
  // The code goes in without JSON escaping, which keeps its length exact but suits only text that
  // needs no escapes, such as a run of the letter a.
  auto withCode = [](const std::string& code) {
    return R"({"fqbn":"arduino:avr:uno","upload":false,"code":")" + code + "\"}";
  };
  // Both lists grow from the same open array: the loop writes Lib0 to Lib19, which is 20 names.
  std::string libs20 = ",\"libraries\":[", libs21;
  for (int i = 0; i < 20; ++i)
    libs20 += std::string(i ? "," : "") + "\"Lib" + std::to_string(i) + "\"";
  // The copy for 21 names has to be taken before the next line closes the array of 20.
  libs21 = libs20 + ",\"Lib20\"]";
  libs20 += "]";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string message;  // the plain-text answer; empty for an accepted job
  };
  // Some rows pin down the order of the checks. PUT with a good body gives 405, so the method
  // counts before the body; a bad fqbn together with a bad library gives "bad request", so the
  // fields count before the library names. The row over 400000 bytes carries code of one byte,
  // which rules out the code limit as the cause. Ports are case sensitive: COM3 passes and com3
  // does not.
  const Case cases[] = {
      {"GET", "GET", "", 405, "POST only"},
      {"PUT with a good body", "PUT", compileOnly(), 405, "POST only"},
      {"not JSON", "POST", "code=1", 400, "bad request"},
      {"empty body", "POST", "", 400, "bad request"},
      {"empty object", "POST", "{}", 400, "bad request"},
      {"code of blanks", "POST", R"({"code":"  \n\n ","fqbn":"arduino:avr:uno","upload":false})",
       400, "bad request"},
      {"code of 300000 bytes", "POST", withCode(code300k), 200, ""},
      {"code of 300001 bytes", "POST", withCode(code300k + "a"), 400, "bad request"},
      {"body over 400000 bytes", "POST",
       R"({"fqbn":"arduino:avr:uno","upload":false,"pad":")" + std::string(400000, ' ') +
           R"(","code":"x"})",
       400, "bad request"},
      {"fqbn of two fields", "POST", compileOnly("arduino:avr"), 400, "bad request"},
      {"fqbn with a line break", "POST", compileOnly("arduino:avr:uno\n"), 400, "bad request"},
      {"fqbn with options", "POST", compileOnly("arduino:avr:nano:cpu=atmega328old"), 200, ""},
      {"no port while uploading", "POST", R"({"code":"x","fqbn":"arduino:avr:uno"})", 400,
       "bad request"},
      {"com3", "POST", withUpload("com3"), 400, "bad request"},
      {"COM1234", "POST", withUpload("COM1234"), 400, "bad request"},
      {"/dev with a further slash", "POST", withUpload("/dev/serial/by-id/x"), 400, "bad request"},
      {"COM3", "POST", withUpload("COM3"), 200, ""},
      {"/dev/ttyUSB0", "POST", withUpload("/dev/ttyUSB0"), 200, ""},
      {"an empty port when compiling only", "POST", compileOnly("arduino:avr:uno", R"(,"port":"")"),
       200, ""},
      {"20 libraries", "POST", compileOnly("arduino:avr:uno", libs20), 200, ""},
      {"21 libraries", "POST", compileOnly("arduino:avr:uno", libs21), 400, "bad request"},
      {"spaces around a name", "POST",
       compileOnly("arduino:avr:uno", R"(,"libraries":["  Servo  "])"), 200, ""},
      {"a dot first", "POST", compileOnly("arduino:avr:uno", R"(,"libraries":[".Servo"])"), 400,
       "bad library name"},
      {"a slash", "POST", compileOnly("arduino:avr:uno", R"(,"libraries":["../Servo"])"), 400,
       "bad library name"},
      {"an empty name", "POST", compileOnly("arduino:avr:uno", R"(,"libraries":[""])"), 400,
       "bad library name"},
      {"bad fqbn and bad library", "POST", compileOnly("x", R"(,"libraries":["/"])"), 400,
       "bad request"},
  };
  for (const auto& c : cases) {
    // post() can send only POST, so other methods go through the general client, which needs the
    // Origin header spelled out for the origin check below to have something to match.
    HttpResponse r = c.method == "POST" ? post(c.body)
                                        : twtest::httpRequest(kPort, c.method, "/flash",
                                                              {{"Origin", kOrigin}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refusal is one plain-text line with a line feed, not an event stream, so the two kinds of
    // answer are checked in separate branches.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.message + "\n") << c.name;
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.name;
      // The guard's headers stay on a refusal.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), kOrigin) << c.name;
    } else {
      auto events = parseEvents(r.body);
      // Stops the test here because back() on an empty list is undefined.
      ASSERT_FALSE(events.empty()) << c.name;
      // The expected flag is worked out from the body: the accepted rows that upload are the ones
      // with port COM3 and /dev/ttyUSB0, and the other accepted rows compile only. Comparing the
      // raw text also fixes the key order.
      EXPECT_EQ(events.back().raw, c.body.find("\"port\":\"COM3\"") != std::string::npos ||
                                           c.body.find("ttyUSB0") != std::string::npos
                                       ? R"({"ok":true,"t":"done","uploaded":true})"
                                       : R"({"ok":true,"t":"done","uploaded":false})")
          << c.name;
    }
  }
  // The library of the trimmed name was installed without its spaces.
  auto all = calls();
  // The log has gathered the calls of all cases, so the command is searched for rather than
  // indexed. The comparison is of the whole string, so a name passed on with its spaces would not
  // match.
  EXPECT_NE(std::find(all.begin(), all.end(), "lib install Servo"), all.end());
  EXPECT_FALSE(statusBusy());
}

TEST_F(FlashTest, CompileOnlyStreamsStepsLinesAndDone) {
  // The doubled backslashes put the text \xff and \xfe into the scenario, and the fake turns them
  // into raw bytes. Neither byte can occur in UTF-8, so each becomes one U+FFFD in the answer.
  start(kCoreInstalled +
        "rule compile\n  out Compiling <Servo.h> && \"quotes\" \\xff\\xfe done\n  err warning: on "
        "stderr\n");
  HttpResponse r = post(compileOnly());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-ndjson");
  // The length is unknown while the job is still producing lines, so the answer has to be chunked
  // and must not carry a Content-Length.
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");

  auto events = parseEvents(r.body);
  // The lower bound only protects front() and back(); the exact steps and lines are compared
  // below.
  ASSERT_GE(events.size(), 5u) << r.body;
  EXPECT_EQ(events.front().raw, R"({"s":"tools","t":"step"})");
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile"}));
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":false})");
  // The compiler's line arrives with "<", ">", "&" escaped and each bad byte as U+FFFD.
  EXPECT_NE(
      r.body.find(
          R"({"m":"Compiling \u003cServo.h\u003e \u0026\u0026 \"quotes\" \ufffd\ufffd done","t":"log"})"),
      std::string::npos)
      << r.body;
  // Output on stdout and on stderr both end up as log events, here in the order in which they were
  // written.
  EXPECT_EQ(logs(events), (std::vector<std::string>{
                              "Compiling <Servo.h> && \"quotes\" \xef\xbf\xbd\xef\xbf\xbd done",
                              "warning: on stderr"}));
  // Only the core list and the compile ran: no libraries, no upload.
  auto all = calls();
  // An assertion rather than an expectation, since the next lines index both entries.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "core list --format json");
  // rfind with position 0 can match only at the start, so this reads as "begins with". The part of
  // the folder name after tw_ is left open.
  EXPECT_EQ(
      all[1].rfind("compile --fqbn arduino:avr:uno " + (data / "sketches").string() + "/tw_", 0),
      0u)
      << all[1];
  EXPECT_TRUE(sketchesEmpty());
  EXPECT_FALSE(statusBusy());
  // Checked on compile-only jobs because the console must not claim an upload that never ran.
  EXPECT_EQ(app->output().find("  OK  flashed"), std::string::npos);
  // The console reaches the test by another route than the HTTP answer and may lag behind it,
  // hence the wait instead of a direct comparison.
  EXPECT_TRUE(
      app->waitForOutput("  > tools\n  > core\n  > compile\n  OK  compiled arduino:avr:uno\n", 5s))
      << app->output();
}

TEST_F(FlashTest, SketchFolderHoldsTheCodeByteForByte) {
  // The pause in the compile keeps the sketch on disk while the test looks at it; the program
  // removes the folder when the job ends.
  start(kCoreInstalled + "rule compile\n  sleep 1000\n");
  // Leading blank lines, a CRLF, a trailing tab and multi-byte characters are what trimming,
  // line-ending conversion or re-encoding would change.
  const std::string code = "\n\n  // caf\xc3\xa9 \xe2\x80\xa6\r\nvoid setup() {}\t\n\n";
  StreamedJob job(R"({"fqbn":"arduino:avr:uno","upload":false,"code":)" + jsonString(code) + "}");
  ASSERT_TRUE(job.until([](const Event& e) { return e.str("s") == "compile"; }));
  std::string folder;
  // The step event may arrive before the fake has logged its call, so the log is polled until it
  // holds two entries: the core list and the compile.
  ASSERT_TRUE(eventually(
      [&] {
        auto all = calls();
        if (all.size() < 2) return false;
        // The sketch folder is the last argument, so the text after the last space is its path.
        // This relies on a path without spaces.
        folder = all.back().substr(all.back().rfind(' ') + 1);
        return true;
      },
      5s));
  fs::path dir(folder);
  std::string name = dir.filename().string();
  // Three characters for tw_ plus twelve hex digits make 15.
  ASSERT_EQ(name.size(), 15u);
  EXPECT_EQ(name.substr(0, 3), "tw_");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 3), std::string::npos) << name;
  // The name appears three times, as sketches/tw_x/tw_x/tw_x.ino. The Arduino tools expect the
  // main file to carry the name of its folder, and the outer folder is the one whose removal is
  // checked at the end.
  EXPECT_EQ(dir.parent_path().filename().string(), name);
  EXPECT_EQ(dir.parent_path().parent_path(), data / "sketches");
  EXPECT_EQ(twtest::readFile(dir / (name + ".ino")), code);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask 0022 takes away write access for group and others. 0755 has neither bit, so the
  // result is 0755 exactly.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
  ASSERT_EQ(::stat((dir / (name + ".ino")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Reading to the end of the stream has to come before the last check, since the folder exists
  // for as long as the compile runs.
  auto events = job.rest();
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":false})");
  EXPECT_FALSE(fs::exists(dir.parent_path()));
}

TEST_F(FlashTest, CompileAndUploadPrintsTheConsoleLine) {
  start(kCoreInstalled + kQuickBuild);
  HttpResponse r = post(withUpload("/dev/ttyUSB0"));
  ASSERT_EQ(r.status, 200);
  auto events = parseEvents(r.body);
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "compile", "upload"}));
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":true})");
  // The configuration arguments are kept here because which file the CLI is given is part of what
  // the test checks.
  auto all = calls(true);
  ASSERT_EQ(all.size(), 3u);
  const std::string cfg = "--config-file " + (data / "arduino-cli.yaml").string() + " ";
  EXPECT_EQ(all[0], cfg + "core list --format json");
  EXPECT_EQ(all[1].rfind(cfg + "compile --fqbn arduino:avr:uno ", 0), 0u) << all[1];
  std::string sketch = all[1].substr(all[1].rfind(' ') + 1);
  // The upload must name the very folder that was compiled, so the path is taken from the compile
  // call instead of being rebuilt.
  EXPECT_EQ(all[2], cfg + "upload --fqbn arduino:avr:uno --port /dev/ttyUSB0 " + sketch);
  EXPECT_TRUE(app->waitForOutput("  > upload\n  OK  flashed arduino:avr:uno on /dev/ttyUSB0\n", 5s))
      << app->output();
}

TEST_F(FlashTest, BuildUsesTheIDEConfigurationWhenTheIDEHoldsTheCore) {
  fs::path ide = tmp / "ide";
  fs::create_directories(ide / "packages" / "arduino" / "hardware" / "avr" / "1.8.6");
  // The file holds nothing but an x: a package in this layout is enough for the IDE to count as
  // holding the core, whatever the file says.
  twtest::writeFile(ide / "packages" / "arduino" / "hardware" / "avr" / "1.8.6" / "platform.txt",
                    "x");
  // The scenario has no rule for the core list, since that command should not be called at all.
  start(kQuickBuild, {{"TARNWICK_IDE_DIR", ide.string()}});
  HttpResponse r = post(withUpload("COM3"));
  ASSERT_EQ(parseEvents(r.body).back().raw, R"({"ok":true,"t":"done","uploaded":true})") << r.body;
  auto all = calls(true);
  ASSERT_EQ(all.size(), 2u);  // no core list: the IDE's package is used
  const std::string cfg = "--config-file " + (data / "arduino-cli-ide.yaml").string() + " ";
  EXPECT_EQ(all[0].rfind(cfg + "compile ", 0), 0u) << all[0];
  EXPECT_EQ(all[1].rfind(cfg + "upload ", 0), 0u) << all[1];
}

TEST_F(FlashTest, FailuresEndTheJobWithTheirMessage) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string body;
    std::vector<std::string> steps;
    std::string error;
  };
  // Each scenario prints exactly one line in total, from the compile or from the upload, which is
  // why one expected log count fits all three rows.
  const Case cases[] = {
      {"compile",
       kCoreInstalled +
           "rule compile\n  out sketch.ino:1:1: error: 'x' was not declared\n  exit 1\n",
       withUpload("COM3"),
       {"tools", "core", "compile"},
       "The code did not compile. The lines above show why."},
      {"upload",
       kCoreInstalled + "rule compile\nrule upload\n  out No device found on COM3\n  exit 2\n",
       withUpload("COM3"),
       {"tools", "core", "compile", "upload"},
       "Upload failed. Close Arduino IDE or any Serial Monitor using this port, check the cable, "
       "then try "
       "again. If it still fails on an ESP32, hold the BOOT button while it says Connecting."},
      // The uploader never runs on a terminal of the computer (its rule would fail the job).
      {"upload to a terminal",
       kCoreInstalled + "rule compile\n  out Sketch uses 924 bytes\nrule upload\n  exit 2\n",
       withUpload("/dev/tty"),
       {"tools", "core", "compile"},
       "/dev/tty is a terminal of this computer, not a board's serial port."},
  };
  for (const auto& c : cases) {
    start(c.scenario);
    HttpResponse r = post(c.body);
    auto events = parseEvents(r.body);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(steps(events), c.steps) << c.name;
    // The error text goes through jsonString so that its quotes and apostrophes are encoded as in
    // any JSON string, and the keys are expected in the order error, ok, t.
    EXPECT_EQ(events.back().raw,
              "{\"error\":" + jsonString(c.error) + ",\"ok\":false,\"t\":\"done\"}")
        << c.name;
    // The command's own lines came first.
    EXPECT_EQ(logs(events).size(), 1u) << c.name;
    EXPECT_TRUE(sketchesEmpty()) << c.name;
    EXPECT_FALSE(statusBusy()) << c.name;
    // Waiting for the error line comes before the two checks for absent text; looking for them
    // earlier could pass merely because the console had not caught up.
    EXPECT_TRUE(app->waitForOutput("  x " + c.error + "\n", 5s)) << c.name;
    EXPECT_EQ(app->output().find("  OK  "), std::string::npos) << c.name;
    EXPECT_EQ(app->output().find("Cancelled"), std::string::npos) << c.name;
    // The next round starts a new program on the same port and data folder, so the old one has to
    // be gone first. Removing the log and its .count file lets the next scenario begin from
    // nothing.
    app->signal(SIGKILL);
    app->waitExit();
    app.reset();
    fs::remove(fake.log);
    fs::remove(fake.log.string() + ".count");
  }
}

TEST_F(FlashTest, LibrariesInstallInOrderAndAFailureDoesNotStopTheBuild) {
  // Both install rules fit NoSuchLib, and the expected failure is the one of the specific rule.
  // The touch-data line leaves the index file behind, which the second half of the test depends
  // on.
  start(
      kCoreInstalled + kQuickBuild +
      "rule lib update-index\n  out Downloading index: library_index.tar.bz2 downloaded\n"
      "  touch-data library_index.json\n"
      "rule lib install NoSuchLib\n  out Error installing NoSuchLib: library not found\n  exit 1\n"
      "rule lib install *\n  out Installed\n");
  // Spaces at the ends of a name are removed, while those inside "Adafruit GFX Library" belong to
  // it. The @ and the version pass through unchanged.
  HttpResponse r = post(compileOnly(
      "arduino:avr:uno", R"(,"libraries":[" Servo","NoSuchLib","Adafruit GFX Library@1.11.9 "])"));
  auto events = parseEvents(r.body);
  EXPECT_EQ(steps(events), (std::vector<std::string>{"tools", "core", "libraries", "compile"}));
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":false})");
  // The failed library leaves three lines: its heading, the command's own message and the warning.
  // The next library follows as if nothing had happened, and the job still ends with ok true.
  std::vector<std::string> want = {
      "Getting the Arduino library list (first time only)\xe2\x80\xa6",
      "Downloading index: library_index.tar.bz2 downloaded",
      "Library: Servo",
      "Installed",
      "Library: NoSuchLib",
      "Error installing NoSuchLib: library not found",
      "Could not install the library \"NoSuchLib\". Compiling anyway; check its name if the build "
      "fails.",
      "Library: Adafruit GFX Library@1.11.9",
      "Installed",
      "Sketch uses 924 bytes (2%) of program storage space.",
  };
  EXPECT_EQ(logs(events), want);
  auto all = calls(true);
  const std::string cfg = "--config-file " + (data / "arduino-cli.yaml").string() + " ";
  // One core list, one index update, three installs and one compile make six.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1], cfg + "lib update-index");
  EXPECT_EQ(all[2], cfg + "lib install Servo");
  EXPECT_EQ(all[3], cfg + "lib install NoSuchLib");
  EXPECT_EQ(all[4], cfg + "lib install Adafruit GFX Library@1.11.9");
  EXPECT_EQ(all[5].rfind(cfg + "compile ", 0), 0u);

  // Now that the index exists, the next job installs without updating it.
  ASSERT_TRUE(fs::exists(data / "arduino15" / "library_index.json"));
  // The same program and data folder serve this second job, so the only difference is the index
  // file that now exists. The list of lines has no index message at its start.
  r = post(compileOnly("arduino:avr:uno", R"(,"libraries":["Servo"])"));
  events = parseEvents(r.body);
  EXPECT_EQ(logs(events),
            (std::vector<std::string>{"Library: Servo", "Installed",
                                      "Sketch uses 924 bytes (2%) of program storage space."}));
}

TEST_F(FlashTest, AFailedIndexUpdateIsReportedAndTheInstallsStillRun) {
  // The install rule prints nothing, so "Library: Servo" is followed directly by the compile's
  // line instead of by "Installed".
  start(kCoreInstalled + kQuickBuild + "rule lib update-index\n  exit 1\nrule lib install *\n");
  HttpResponse r = post(compileOnly("arduino:avr:uno", R"(,"libraries":["Servo"])"));
  auto events = parseEvents(r.body);
  EXPECT_EQ(logs(events),
            (std::vector<std::string>{
                "Getting the Arduino library list (first time only)\xe2\x80\xa6",
                "Could not get the library list. Check your internet.", "Library: Servo",
                "Sketch uses 924 bytes (2%) of program storage space."}));
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":false})");
}

TEST_F(FlashTest, ClosingThePageStopsARunningCompileOrUpload) {
  struct Case {
    const char* stage;
    std::string scenario;
    std::string body;
  };
  // The line is printed before the child is started, so seeing it does not prove that the child
  // exists; the test waits for that separately.
  const std::string hang = "  out working...\n  spawn 60\n  hang\n";
  const Case cases[] = {
      {"compile", kCoreInstalled + "rule compile\n" + hang, compileOnly()},
      {"upload", kCoreInstalled + "rule compile\nrule upload\n" + hang, withUpload("/dev/ttyUSB0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::error_code ec;
    // The error_code form lets the first round pass quietly when there is no log to remove.
    fs::remove(fake.log, ec);
    fs::remove(fs::path(fake.log.string() + ".count"), ec);
    start(c.scenario);
    {
      StreamedJob job(c.body);
      ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "working..."; }));
      // Without this wait the page could close before the child exists, and the check that it dies
      // would prove nothing.
      ASSERT_TRUE(eventually([&] { return spawned().size() == 1; }, 5s));
      ASSERT_EQ(processesMentioning(data.string()).size(), 2u);  // the fake and its child
      EXPECT_TRUE(statusBusy());
      job.close();
    }
    long grandchild = spawned()[0];
    // The child would live on for far longer than this one-second limit, so it passes only if the
    // program ends the child along with the fake.
    EXPECT_TRUE(eventually(
        [&] {
          return processesMentioning(data.string()).empty() && !twtest::processAlive(grandchild);
        },
        1s));
    EXPECT_TRUE(eventually([&] { return sketchesEmpty() && !statusBusy(); }, 2s));
    // The console says at once that the page ended the job, and nothing more of it: the
    // command's failure is the cancel's doing, not the code's or the board's.
    const std::string cancelled = "  > " + std::string(c.stage) +
                                  "\n  x Cancelled by the page: the " + c.stage + " was stopped.\n";
    EXPECT_TRUE(app->waitForOutput(cancelled, 5s)) << app->output();
    // Gives any late message time to arrive, so that the next check can show that the cancel
    // notice is really the last thing printed.
    std::this_thread::sleep_for(200ms);
    const std::string out = app->output();
    // Compares the end of the output with the expected text. Taking the smaller length keeps the
    // start position from going below zero: with 10 characters of output it is 0, and the
    // comparison then fails normally.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), cancelled.size())), cancelled) << out;

    // The service takes the next job.
    twtest::writeScenario(fake.scenario, kCoreInstalled + kQuickBuild);
    // The program was not restarted: the rewritten scenario takes effect on the next CLI call, so
    // this shows that a cancel leaves the service usable.
    HttpResponse r = post(compileOnly());
    EXPECT_EQ(parseEvents(r.body).back().raw, R"({"ok":true,"t":"done","uploaded":false})")
        << r.body;
    app->signal(SIGKILL);
    app->waitExit();
    app.reset();
  }
}

TEST_F(FlashTest, AJobThatTheProgramsStopEndsSaysSoAndNothingMore) {
  const std::string hang = "  out working...\n  hang\n";
  // Both rows are sent as upload jobs; what decides where the job stands when it is stopped is
  // which rule hangs.
  const std::pair<const char*, std::string> cases[] = {
      {"compile", kCoreInstalled + "rule compile\n" + hang},
      {"upload", kCoreInstalled + "rule compile\nrule upload\n" + hang},
  };
  for (const auto& [stage, scenario] : cases) {
    SCOPED_TRACE(stage);
    start(scenario);
    StreamedJob job(withUpload("/dev/ttyUSB0"));
    // Waiting for the step first and the line second ties "working..." to the stage under test.
    ASSERT_TRUE(job.until([&](const Event& e) { return e.str("s") == stage; }));
    ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "working..."; }));
    stopDuringJob(job);
  }
}

// A compile helper that leaves the process group and prints a line every 100 ms for 30 s (the
// fake's "escape"): the job still ends about a second after the compile ends or the page closes,
// and the service takes the next job. (The test's tear-down kills the helpers.)
TEST_F(FlashTest, AnEscapedChattyHelperDoesNotHoldTheJobOpen) {
  // The compile exits with 0 while its helper goes on printing, so the end of the command and the
  // end of its output no longer coincide.
  start(kCoreInstalled + "rule compile\n  out compiling...\n  escape 30\n  exit 0\n");
  auto startedAt = std::chrono::steady_clock::now();
  HttpResponse r = post(compileOnly());
  // The helper prints for 30 s, so 10 s leaves room for a slow machine and still fails if the job
  // waits for the output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 10s) << "the job waited for the helper";
  EXPECT_EQ(parseEvents(r.body).back().raw, R"({"ok":true,"t":"done","uploaded":false})") << r.body;
  EXPECT_FALSE(statusBusy());

  // This time the compile hangs as well, so closing the page is what ends the job.
  twtest::writeScenario(fake.scenario,
                        kCoreInstalled + "rule compile\n  out compiling...\n  escape 30\n  hang\n");
  {
    StreamedJob job(compileOnly());
    // The helper's own line proves that it has escaped and is writing at the moment the page
    // closes.
    ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "escaped helper"; }));
    job.close();
  }
  EXPECT_TRUE(app->waitForOutput("  x Cancelled by the page: the compile was stopped.\n", 10s))
      << app->output();
  EXPECT_TRUE(eventually([&] { return sketchesEmpty() && !statusBusy(); }, 2s));
  EXPECT_EQ(app->output().find("did not compile"), std::string::npos) << app->output();
  // One helper from each of the two jobs; the log was not cleared between them.
  EXPECT_EQ(spawned().size(), 2u);
}

TEST_F(FlashTest, ClosingThePageLetsACoreDownloadFinish) {
  // The core is missing: index update, then an install that downloads for about 1.5 s.
  start(
      "rule core list\n  out {}\n"
      "rule core update-index\n  out Downloading index: package_index.tar.bz2 downloaded\n"
      "rule core install *\n  progress arduino:avr-gcc@7.3.0 30 MiB 6 300\n  out Installed "
      "arduino:avr\n" +
      kQuickBuild);
  // Taken before the request is sent, so the measured time covers the whole download and the lower
  // bound below stays valid.
  auto startedAt = std::chrono::steady_clock::now();
  {
    StreamedJob job(compileOnly());
    // The first progress event shows that the download has begun, which is the condition for
    // letting it finish.
    auto progress = job.until([](const Event& e) { return e.t() == "progress"; });
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->str("k"), "arduino:avr-gcc@7.3.0");
    job.close();
  }
  const std::string finished =
      "  x Download finished. The page was closed, so press Compile & Flash again.\n";
  // The last line is awaited before the output is copied, so the positions compared below come
  // from one complete text.
  EXPECT_TRUE(app->waitForOutput(finished, 10s)) << app->output();
  // The console said what still finishes when the page went, before the download ended.
  const std::string out = app->output();
  const std::size_t cancelled = out.find(
      "  x Cancelled by the page: a board package download that has begun finishes in the "
      "background.\n");
  ASSERT_NE(cancelled, std::string::npos) << out;
  EXPECT_LT(cancelled, out.find("100.00%")) << out;
  EXPECT_LT(cancelled, out.find(finished)) << out;
  // The download ran to its end (six steps 300 ms apart) before the job gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, 1400ms);
  // The core list, the index update and the install are the three calls. The install completes,
  // but with the page gone nothing is compiled.
  auto all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], "core install arduino:avr");
  for (const auto& c : all) EXPECT_EQ(c.find("compile"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return sketchesEmpty() && !statusBusy(); }, 2s));
}

TEST_F(FlashTest, AStopSignalDuringAJobKillsTheChildrenRemovesTheSketchAndExitsZero) {
  // Ctrl+C, a closed terminal and quit alike.
  for (int sig : {SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    std::error_code ec;
    fs::remove(fake.log, ec);
    fs::remove(fs::path(fake.log.string() + ".count"), ec);
    start(kCoreInstalled + "rule compile\n  out compiling...\n  spawn 60\n  hang\n",
          {{"TARNWICK_TEST_STOP_GRACE_MS", "500"}});
    StreamedJob job(compileOnly());
    ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "compiling..."; }));
    // The child has to exist before the signal is sent, otherwise its disappearance would show
    // nothing.
    ASSERT_TRUE(eventually([&] { return spawned().size() == 1; }, 5s));
    // Establishes that there is a sketch to remove, so that the empty folder at the end means it
    // was cleaned up.
    ASSERT_FALSE(sketchesEmpty());
    long grandchild = spawned()[0];
    app->signal(sig);
    // A process killed by a signal is reported as 128 plus the signal number, so 0 means that the
    // program handled the signal and ended by itself.
    EXPECT_EQ(app->waitExit(5s), 0) << app->output();
    EXPECT_NE(app->output().find("  Stopping Tarnwick\xE2\x80\xA6\n"), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] {
          return processesMentioning(data.string()).empty() && !twtest::processAlive(grandchild);
        },
        1s));
    // Checked without polling: the sketch has to be gone by the time the program has exited.
    EXPECT_TRUE(sketchesEmpty());
    app.reset();
  }
}

TEST_F(FlashTest, AKilledProgramTakesItsRunningCLIWithIt) {
  start(kCoreInstalled + "rule compile\n  out compiling...\n  hang\n");
  StreamedJob job(compileOnly());
  ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "compiling..."; }));
  // The process id is noted while the fake still runs, because afterwards there is no command line
  // left to find it by.
  const std::vector<long> cli = processesMentioning(data.string());
  ASSERT_EQ(cli.size(), 1u);
  // Nothing of the program runs to kill it: the system must.
  app->signal(SIGKILL);
  // SIGKILL is 9, so the expected value is 137. It cannot be caught, so no clean-up code of the
  // program takes part.
  EXPECT_EQ(app->waitExit(5s), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !twtest::processAlive(cli[0]); }, 5s));
}

TEST_F(FlashTest, AKilledProgramTakesTheWholeTreeOfItsCLIWithIt) {
  // The CLI runs a child that runs one of its own, as the compiler driver runs the compiler.
  start(kCoreInstalled + "rule compile\n  out compiling...\n  spawn-tree 60\n  hang\n");
  StreamedJob job(compileOnly());
  ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "compiling..."; }));
  ASSERT_TRUE(eventually([&] { return spawned().size() == 2; }, 5s));
  // All three ids are recorded before the kill, so each can be checked afterwards, even if its
  // parent dies first.
  std::vector<long> tree = processesMentioning(data.string());
  ASSERT_EQ(tree.size(), 3u);  // the fake, its child and its grandchild
  app->signal(SIGKILL);
  EXPECT_EQ(app->waitExit(5s), 128 + SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        // The first half covers the recorded processes, the second half any other process whose
        // command line still mentions the data folder.
        return std::none_of(tree.begin(), tree.end(), twtest::processAlive) &&
               processesMentioning(data.string()).empty();
      },
      2s));
}

TEST_F(FlashTest, ARelativeDataFolderBeginningWithADashReachesTheCLIAsAnAbsolutePath) {
  // TARNWICK_DIR is "-tw", relative to the program's working folder.
  const fs::path dataDir = data / "-tw";
  // The fake goes into the dashed folder, and the fixture's own variable is replaced so that the
  // log is read from there.
  fake = twtest::installFakeCli(dataDir);
  twtest::writeScenario(fake.scenario, kCoreInstalled + kQuickBuild);
  twtest::holdServicePort();
  // env -C changes into the data folder before it runs the program, so the relative "-tw" means
  // data/-tw. Passed on unchanged, a path that begins with a dash could be taken for an option by
  // the CLI.
  app.emplace(
      "/usr/bin/env", std::vector<std::string>{"-C", data.string(), TW_BINARY},
      AppProcess::Env{
          {"TARNWICK_DIR", "-tw"}, {"TARNWICK_NO_BROWSER", "1"}, {"TARNWICK_IDE_DIR", "none"}});
  // The banner shows the value as given.
  ASSERT_TRUE(app->waitForOutput("  Files are kept in: -tw\n\n")) << app->output();
  ASSERT_TRUE(twtest::waitForPort(kPort)) << app->output();

  HttpResponse r = post(withUpload("/dev/ttyUSB0"));
  EXPECT_EQ(parseEvents(r.body).back().raw, R"({"ok":true,"t":"done","uploaded":true})") << r.body;
  const std::string config = (dataDir / "arduino-cli.yaml").string();
  const std::string sketches = (dataDir / "sketches").string() + "/tw_";
  // Reads the separate arguments instead of calls(), since the path has to arrive as one argument
  // in its exact place.
  auto log = twtest::readCallLog(fake.log);
  ASSERT_EQ(log.size(), 3u);  // core list, compile, upload
  for (const auto& args : log) {
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "--config-file");
    EXPECT_EQ(args[1], config);
  }
  EXPECT_EQ(log[1][2], "compile");
  EXPECT_EQ(log[2][2], "upload");
  for (const auto* args : {&log[1], &log[2]})
    EXPECT_EQ(args->back().rfind(sketches, 0), 0u) << args->back();
  // The configuration file also has to name an absolute folder, not just the command line.
  EXPECT_NE(twtest::readFile(dataDir / "arduino-cli.yaml")
                .find("  data: \"" + (dataDir / "arduino15").string() + "\"\n"),
            std::string::npos);
}

TEST_F(FlashTest, OneJobAtATime) {
  start(kCoreInstalled + "rule compile\n  out compiling...\n  sleep 800\n");
  // Two requests sent at the same moment: exactly one runs, the other is told "busy".
  auto a = std::async(std::launch::async, [&] { return post(compileOnly()); });
  auto b = std::async(std::launch::async, [&] { return post(compileOnly()); });
  HttpResponse ra = a.get(), rb = b.get();
  // Either request may win, so the two statuses are sorted before they are compared: {409, 200}
  // and {200, 409} both count as right.
  std::vector<int> statuses{ra.status, rb.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  const HttpResponse& refused = ra.status == 409 ? ra : rb;
  EXPECT_EQ(refused.body, "busy\n");
  int compiles = 0;
  // Each comparison adds 1 for a call that begins with "compile" and 0 for the core list.
  for (const auto& c : calls()) compiles += c.rfind("compile", 0) == 0;
  EXPECT_EQ(compiles, 1);

  // While a job runs: status says busy, a valid request gets 409, an invalid one its 400.
  StreamedJob job(compileOnly());
  ASSERT_TRUE(job.until([](const Event& e) { return e.str("m") == "compiling..."; }));
  EXPECT_TRUE(statusBusy());
  HttpResponse valid = post(withUpload("COM3"));
  EXPECT_EQ(valid.status, 409);
  EXPECT_EQ(valid.body, "busy\n");
  HttpResponse invalid = post(compileOnly("arduino:avr"));
  // The answer is 400 and not 409, so the request is checked before the program looks at whether a
  // job is running.
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "bad request\n");
  HttpResponse badLib = post(compileOnly("arduino:avr:uno", R"(,"libraries":["/"])"));
  EXPECT_EQ(badLib.body, "bad library name\n");
  auto events = job.rest();
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":false})");
  // Once the response has ended the service is idle again.
  EXPECT_FALSE(statusBusy());
}

TEST_F(FlashTest, DownloadProgressIsThinnedPerItem) {
  // 40 progress lines 25 ms apart (one second in all) for one item, then one for another.
  start(
      "rule core list\n  out {}\nrule core update-index\n"
      "rule core install *\n  progress pkgA@1.0 10 MiB 40 25\n  progress pkgB@2.0 1 MiB 1 0\n" +
      kQuickBuild);
  HttpResponse r = post(compileOnly());
  auto events = parseEvents(r.body);
  // Sorted by item, because the thinning keeps a separate clock for each one.
  std::vector<std::string> a, b;
  for (const auto& e : events) {
    if (e.t() != "progress") continue;
    (e.str("k") == "pkgA@1.0" ? a : b).push_back(e.str("m"));
  }
  // The first line, at most one more per 700 ms, and the final line.
  ASSERT_GE(a.size(), 2u);
  // With lines from 0 to about 975 ms, one passes at the start, one near 700 ms and the last at
  // the end, which makes three. A fourth is allowed for slow runs, while unthinned output would
  // give 40.
  EXPECT_LE(a.size(), 4u);
  EXPECT_NE(a.back().find("100.00%"), std::string::npos);
  // This item's single line is both its first and its last. It comes right after the other item's
  // lines and still gets through, so one item does not hold back another.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(b[0].find("100.00%"), std::string::npos);
  EXPECT_EQ(events.back().raw, R"({"ok":true,"t":"done","uploaded":false})");
}
