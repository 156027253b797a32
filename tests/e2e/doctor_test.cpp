// The host checks and the failure causes in the real binary: a port held exclusively by another
// process, the program run as an ordinary user outside the dialout group, and the designer's
// requests as the console and GET /doctor show them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_cli_app.h"
#include "support/http_client.h"
#include "support/job_events.h"
#include "support/pty_board.h"
#include "support/service.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using twtest::HttpResponse;

namespace {

// Compares what the program reports about its host in three places: the JSON of GET /doctor, the
// event streams of /flash and /monitor, and the console. doctor() fetches and parses the checks
// and withId() picks them by id. What a check says depends on requests made earlier in the same
// test, such as a port listing or a call from the designer's origin, so the order of the steps
// matters. Many expectations compare whole sentences and fail on any change of wording in the
// program.
constexpr int kPort = twtest::kServicePort;
const std::string kOrigin = twtest::kServiceOrigin;
const std::string kDesigner = "https://designer.quorvale.com";

// Root with CAP_SYS_ADMIN opens even an exclusive terminal; without it, as any user, the open
// fails with EBUSY, as it does on a user's machine.
const std::vector<std::string> kWithoutSysAdmin = {"/usr/bin/setpriv", "--inh-caps=-all",
                                                   "--bounding-set=-sys_admin"};

// The three strings are copied out of the parsed JSON, so a Check outlives the document it came
// from.
struct Check {
  std::string id, state, text;
};

// A wrong status or content type is recorded without stopping the call. A body that is no JSON
// object with ok true adds a failure and gives an empty list. The origin is a parameter because a
// request under the designer's origin must pass the guard as well.
std::vector<Check> doctor(const std::string& origin = kOrigin) {
  HttpResponse r = twtest::httpRequest(kPort, "GET", "/doctor", {{"Origin", origin}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::vector<Check> out;
  boost::json::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  // The order of the tests matters: after a parse error v is null, and at() throws on anything
  // that is no object.
  if (ec || !v.is_object() || v.at("ok") != true) {
    ADD_FAILURE() << r.body;
    return out;
  }
  // Access is strict: a check that lacks one of the three members throws here and fails the test
  // instead of being skipped.
  for (const auto& c : v.at("checks").as_array())
    out.push_back({std::string(c.at("id").as_string()), std::string(c.at("state").as_string()),
                   std::string(c.at("text").as_string())});
  return out;
}

// Returns every match in the order of the answer, so a caller can also assert that an id occurs
// exactly once. An unknown id gives an empty vector.
std::vector<Check> withId(const std::vector<Check>& checks, const std::string& id) {
  std::vector<Check> out;
  for (const Check& c : checks)
    if (c.id == id) out.push_back(c);
  return out;
}

// A process named "portholder" that holds a port open in exclusive mode, as serial programs do.
class PortHolder {
 public:
  // The child opens and locks the port, then reports one byte through the pipe. The parent blocks
  // on that byte, so held() is settled when the constructor returns and no test has to wait for
  // the lock.
  explicit PortHolder(const std::string& port) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "portholder");
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
      int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
      // '1' needs both the open and the exclusive mark; a port that opened but could not be locked
      // would not give later opens the EBUSY the test needs.
      char ok = fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // The child must not run on into the test's code, and its open descriptor is what keeps the
      // port in use.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // Stays '0' if the child dies before it writes: the parent has closed its own write end, so
    // the read meets the end of the pipe instead of blocking.
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    held_ = ok == '1';
  }
  // Killing the child closes its descriptor and so lets go of the port; waitpid reaps it, so no
  // zombie is left to the test process.
  ~PortHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The constructor does not throw when the port cannot be taken, so a test asserts this before it
  // relies on the lock.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class DoctorApp : public twtest::FakeCliAppTest {};

TEST_F(DoctorApp, APortHeldByAnotherProgramIsNamedEverywhere) {
  twtest::PtyBoard board;
  const std::string port = board.port();
  // The fake CLI's answer to a board list, with the pseudo-terminal's path as the one detected
  // port, so that GET /ports can list it.
  const std::string boardList = R"({"detected_ports":[{"port":{"address":")" + port +
                                R"(","label":")" + port + R"(","protocol":"serial"}}]})";
  launchUnder = kWithoutSysAdmin;
  // The upload failure is canned text and names neither the holder nor its pid, so the sentence
  // expected below can only come from the program's own search.
  start("rule board list\n  out " + boardList +
        "\nrule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
        "rule compile\n"
        "rule upload\n  err avrdude: ser_open(): can't open device \"" +
        port +
        "\": Device or resource busy\n  out Failed uploading: uploading error: exit status 1\n"
        "  exit 1\n");
  // Before anyone holds it, and before a listing, nothing is in use.
  EXPECT_EQ(withId(doctor(), "ports-in-use")[0].state, "ok");

  // Created only after the check above, which needs a free port, and kept to the end of the test,
  // because the monitor has to meet the lock too.
  PortHolder holder(port);
  ASSERT_TRUE(holder.held());
  // The shared middle of three sentences. With port /dev/pts/5 and pid 4242 it reads "/dev/pts/5
  // is in use by portholder (process 4242)", and each place adds its own advice.
  const std::string named =
      " is in use by portholder (process " + std::to_string(holder.pid()) + ")";

  // The upload's failure names the holder, in the done event and on the console.
  HttpResponse r = twtest::httpRequest(
      kPort, "POST", "/flash",
      {{"Origin", kOrigin}, {tw::kMarkerHeader, tw::kMarker}, {"Content-Type", "application/json"}},
      R"({"code":"void setup(){}","fqbn":"arduino:avr:uno","port":")" + port + "\"}");
  auto events = twtest::parseEvents(r.body);
  ASSERT_FALSE(events.empty()) << r.body;
  const std::string sentence = port + named + ". Close it, then press Compile & Flash again.";
  EXPECT_EQ(events.back().str("error"), sentence) << r.body;
  EXPECT_TRUE(app->waitForOutput("  x " + sentence + "\n", 5s)) << app->output();

  // The checks look at the ports of the last listing.
  EXPECT_EQ(withId(doctor(), "ports-in-use")[0].state, "ok");
  // This request is what changes the next answer of doctor().
  HttpResponse listed = twtest::httpRequest(kPort, "GET", "/ports", {{"Origin", kOrigin}});
  ASSERT_NE(listed.body.find(port), std::string::npos) << listed.body;
  auto inUse = withId(doctor(), "ports-in-use");
  ASSERT_EQ(inUse.size(), 1u);
  EXPECT_EQ(inUse[0].state, "problem");
  EXPECT_EQ(inUse[0].text, port + named + ": close it before uploading.");

  // The monitor cannot take an exclusive port and says who has it.
  HttpResponse mon = twtest::httpRequest(kPort, "GET", "/monitor?port=" + port,
                                         {{"Origin", kOrigin}, {tw::kMarkerHeader, tw::kMarker}});
  auto monEvents = twtest::parseEvents(mon.body);
  // A single event: the failure comes without an "open" event before it.
  ASSERT_EQ(monEvents.size(), 1u) << mon.body;
  EXPECT_EQ(monEvents[0].str("error"), port + named + ". Close it, then open the monitor again.");
}

TEST_F(DoctorApp, AnOrdinaryUserOutsideDialout) {
  // nobody, with no supplementary group; the data folder is its own, the folders above it
  // may be passed through.
  fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  // The folder is made and given away before the launch, so that the program can write there as
  // uid 65534. The chown itself needs a privileged test process.
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  app.emplace(twtest::AppProcess::tarnwickUnder(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, data.string(),
      {{"TARNWICK_IDE_DIR", "none"}, {"HOME", data.string()}}));
  ASSERT_TRUE(app->waitForOutput("  Running at http://127.0.0.1:47210\n")) << app->output();
  ASSERT_TRUE(twtest::waitForPort(kPort)) << app->output();

  const auto checks = doctor();
  std::vector<std::string> ids;
  for (const Check& c : checks) ids.push_back(c.id);
  // Only the first two ids and the last are pinned, so the count is a lower bound and further
  // checks may stand between them.
  ASSERT_GE(ids.size(), 5u);
  EXPECT_EQ(ids.front(), "serial-access");
  EXPECT_EQ(ids[1], "brltty");
  EXPECT_EQ(ids.back(), "designer");
  EXPECT_EQ(checks[0].state, "problem");
  EXPECT_EQ(checks[0].text,
            "You are not in the dialout group, so uploads will fail. Run sudo usermod -aG dialout "
            "$USER, then log out and back in.");
}

TEST_F(DoctorApp, TheDesignersPathOnTheConsoleAndInTheChecks) {
  start("");
  const auto before = withId(doctor(), "designer");
  ASSERT_EQ(before.size(), 1u);
  // Not a "problem": a designer that has not called yet is no fault of the host.
  EXPECT_EQ(before[0].state, "info");
  EXPECT_TRUE(before[0].text.starts_with(
      "The Quorvale designer has not reached Tarnwick since it started."))
      << before[0].text;
  // The test page's own requests are no designer's.
  EXPECT_EQ(app->output().find("Designer connected"), std::string::npos);

  // Each origin calls twice, so that the counts at the end can show that the second call prints no
  // further line.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(twtest::httpRequest(kPort, "GET", "/status", {{"Origin", kDesigner}}).status, 200);
    EXPECT_EQ(
        twtest::httpRequest(kPort, "GET", "/status", {{"Origin", "https://evil.example"}}).status,
        403);
  }
  const auto after = withId(doctor(kDesigner), "designer");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].state, "ok");
  // The single digit allows 0 to 9 seconds, which holds because the designer's last request was
  // made just before.
  EXPECT_TRUE(std::regex_match(after[0].text,
                               std::regex("The Quorvale designer reached Tarnwick [0-9] s ago\\.")))
      << after[0].text;

  // Both lines are awaited before the output is copied, so the counts below do not run ahead of
  // the console.
  ASSERT_TRUE(app->waitForOutput("  Designer connected: " + kDesigner + "\n", 5s)) << app->output();
  ASSERT_TRUE(
      app->waitForOutput("  Refused a page from https://evil.example: only the Quorvale "
                         "designer and this test page may use Tarnwick.\n",
                         5s))
      << app->output();
  const std::string out = app->output();
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    // Steps on by the length of the match, so overlapping matches count once. The part must not be
    // empty, or the search would never advance.
    for (std::size_t at = 0; (at = out.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("Designer connected"), 1u) << out;
  EXPECT_EQ(count("Refused a page from"), 1u) << out;
}

TEST_F(DoctorApp, TheRouteIsBehindTheGuard) {
  start("");
  EXPECT_EQ(
      twtest::httpRequest(kPort, "GET", "/doctor", {{"Origin", "https://evil.example"}}).status,
      403);
  // Written out by hand to put a foreign name in the Host header.
  HttpResponse badHost = twtest::rawRequest(kPort, "GET /doctor HTTP/1.1\r\nHost: evil:1\r\n\r\n");
  EXPECT_EQ(badHost.status, 403);
  HttpResponse ok = twtest::httpRequest(kPort, "GET", "/doctor", {{"Origin", kDesigner}});
  EXPECT_EQ(ok.status, 200);
  // Without its origin echoed here, the browser would not let the designer's page read the answer.
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), kDesigner);
  // The checks change from one request to the next, so a stored answer would be out of date.
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
}

}  // namespace
