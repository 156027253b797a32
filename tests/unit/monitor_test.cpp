// The monitor handler with its port owner, over real sockets, with a pseudo-terminal as the
// board.
#include "monitor/monitor.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/serial.h"
#include "monitor/port_owner.h"
#include "support/http_client.h"
#include "support/pty_board.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using tw::serial::PortOwner;
using twtest::HttpConnection;
using twtest::PtyBoard;

// An empty baud leaves the parameter out, and the tests then expect the speed 115200. That differs
// from a bare "&baud=", which RefusesBadQueriesAndMethods expects to be refused. The port goes in
// as it is, so "/dev/ttyUSB97" with "300" gives "port=/dev/ttyUSB97&baud=300".
std::string queryFor(const std::string& port, const std::string& baud = "") {
  std::string q = "port=" + port;
  if (!baud.empty()) q += "&baud=" + baud;
  return q;
}

// The tests hold the same owner that the handler works with, so they can call holdForUpload or
// closeAll directly and watch the effect on a stream opened over HTTP. Members go in reverse
// order: the board first, then the server, then the owner.
class Monitor : public ::testing::Test {
 protected:
  // A GET /monitor that streams; its head must be a 200 stream.
  std::unique_ptr<HttpConnection> open(const std::string& query) {
    auto c = std::make_unique<HttpConnection>(server.port());
    c->send("GET /monitor?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c->readHead(10s);
    // These are EXPECTs because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. The test goes on with the connection even when the head is wrong.
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/x-ndjson");
    return c;
  }
  // Checks nothing itself, as the tests expect 200, 400, 409 or 503 by turns.
  twtest::HttpResponse post(const std::string& body) {
    return twtest::httpRequest(server.port(), "POST", "/monitor", {}, body);
  }

  PortOwner owner{tw::platform::realEnv()};  // outlives the server and so every handler
  twtest::TestServer server{tw::MonitorHandler(owner)};
  PtyBoard board;
};

TEST_F(Monitor, StreamsTheBoardsLinesAfterTheOpenEvent) {
  auto c = open(queryFor(board.port()));
  // The whole line is compared, so the order of the members counts as well: baud, port, t.
  EXPECT_EQ(c->readBodyLine(),
            "{\"baud\":115200,\"port\":\"" + board.port() + "\",\"t\":\"open\"}");
  ASSERT_TRUE(board.waitOpen(true));
  // One write covers the line ends: \r\n ends a line once, a lone \r ends one too, and \n\n leaves
  // an empty line between. The last line holds characters that must come escaped and a byte, 0xFF,
  // that is not UTF-8 and must come as U+FFFD.
  ASSERT_TRUE(board.write("Hello from Tarnwick\r\nsecond\rthird\n\n<&>\xFF\n"));
  // The doubled backslashes make the wanted text hold the escapes as six characters each, as they
  // stand in the JSON, and not the characters they mean.
  for (const char* want :
       {"Hello from Tarnwick", "second", "third", "", "\\u003c\\u0026\\u003e\\ufffd"})
    EXPECT_EQ(c->readBodyLine(), std::string("{\"m\":\"") + want + "\",\"t\":\"serial\"}");
  // A prompt without a line end shows once the board has been quiet, and the rest of its line
  // comes as an event of its own.
  ASSERT_TRUE(board.write("Name? "));
  EXPECT_EQ(c->readBodyLine(), "{\"m\":\"Name? \",\"t\":\"serial\"}");
  ASSERT_TRUE(board.write("Ada\r\n"));
  EXPECT_EQ(c->readBodyLine(), "{\"m\":\"Ada\",\"t\":\"serial\"}");
}

TEST_F(Monitor, SetsTheSpeedAskedAndTakesThePortForItself) {
  // 74880 and 250000 have no constant among the classic termios speeds, while 300 and 2000000 have
  // one, so both ways of asking for a speed are covered.
  for (const char* baud : {"74880", "250000", "2000000", "300"}) {
    SCOPED_TRACE(baud);
    auto c = open(queryFor(board.port(), baud));
    EXPECT_EQ(c->readBodyLine(), "{\"baud\":" + std::string(baud) + ",\"port\":\"" + board.port() +
                                     "\",\"t\":\"open\"}");
    // The slave's settings as the program left them (root is not kept out by its exclusive use).
    int fd = ::open(board.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The older termios structure gives the speed as a coded constant; termios2 carries it as a
    // plain number in c_ospeed, which can be compared with the one in the query.
    termios2 tio{};
    ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);
    int exclusive = 0;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "no other program may open the port";
    ::close(fd);
    EXPECT_EQ(tio.c_ospeed, std::stoul(baud));
    EXPECT_EQ(tio.c_cflag & CSIZE, unsigned(CS8));
    // No parity, one stop bit and no RTS/CTS handshake: with the eight data bits above, the usual
    // 8N1 framing.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // ICANON would hold input back until a line end, which would keep a prompt from showing, and
    // ECHO would send the board's own output back to it.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // IXON would take the bytes 0x11 and 0x13 as flow control, and ICRNL would turn each \r into
    // \n before the monitor could see it.
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);
    c->close();
    // The handler learns of the client's leaving in its own time, so the test waits for the port
    // to close before it looks at the flag and opens the port at the next speed.
    ASSERT_TRUE(board.waitOpen(false));
    // Closed, the port is free for others again (a pseudo-terminal would keep the flag).
    fd = ::open(board.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    ::close(fd);
    EXPECT_EQ(exclusive, 0);
  }
}

// The slave's line settings as another program sees them.
termios2 settingsOf(const std::string& slave) {
  termios2 tio{};
  // O_NOCTTY keeps the pseudo-terminal from becoming the test program's controlling terminal,
  // which would change what the later checks see. O_NONBLOCK keeps the open from waiting for a
  // carrier signal.
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  // A failed EXPECT does not end the function, so it returns here with all settings zero rather
  // than use a bad descriptor.
  if (fd < 0) return tio;
  EXPECT_EQ(ioctl(fd, TCGETS2, &tio), 0);
  ::close(fd);
  return tio;
}

// Compares the flag words, the output speed and two control characters. Each has an EXPECT of its
// own, so one run names every compared field that was not put back.
void expectSameSettings(const termios2& was, const termios2& now) {
  EXPECT_EQ(now.c_iflag, was.c_iflag);
  EXPECT_EQ(now.c_oflag, was.c_oflag);
  EXPECT_EQ(now.c_cflag, was.c_cflag);
  EXPECT_EQ(now.c_lflag, was.c_lflag);
  EXPECT_EQ(now.c_ospeed, was.c_ospeed);
  EXPECT_EQ(now.c_cc[VINTR], was.c_cc[VINTR]);
  EXPECT_EQ(now.c_cc[VMIN], was.c_cc[VMIN]);
}

// Asks for the exclusive flag through a fresh descriptor, since the flag belongs to the terminal
// and not to the descriptor that set it. When the open fails the test is marked failed and the
// answer is false.
bool exclusiveOf(const std::string& slave) {
  int exclusive = 0;
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd < 0) return false;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  ::close(fd);
  return exclusive != 0;
}

// A child in a session of its own whose controlling terminal is the given pseudo-terminal, as a
// shell's is; it leaves when the object goes.
class SessionOn {
 public:
  // Two pipes keep the processes in step. The child writes one byte to ready once it has tried the
  // terminal, so the constructor returns only when the session holds it; the child then waits on
  // hold_ until the destructor closes the other end.
  explicit SessionOn(const std::string& slave) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      ::setsid();
      // Opened without O_NOCTTY by a session leader with no terminal: it becomes the session's.
      int fd = ::open(slave.c_str(), O_RDWR);
      // The child cannot report a failure to the test program's gtest, so it sends the outcome of
      // the open as a letter for the parent to check.
      char ok = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Nothing is ever written to hold_, so this read ends only at end of file, when the last
      // write end closes. That is why the child closed its own copy of hold_[1] above; with it
      // open, the read would never return.
      char c;
      (void)!::read(hold_[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    // Starts as 'n', so a child that dies before it writes fails both checks below. The parent has
    // closed its copy of the write end, so the read then sees end of file and does not hang.
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  // Closing the last write end lets the child leave, and waitpid returns only after it has, so the
  // terminal has no session any more when the destructor is done.
  ~SessionOn() {
    ::close(hold_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  // After the constructor only the write end, hold_[1], is open in the parent; it keeps the child
  // alive.
  int hold_[2] = {-1, -1};
};

TEST_F(Monitor, RefusesATerminalThatASessionControlsAndLeavesItAsItWas) {
  const termios2 before = settingsOf(board.slave());
  // If these flags were all off from the start, equal settings at the end could not show that the
  // refusal left the terminal alone.
  ASSERT_NE(before.c_lflag & (ECHO | ICANON | ISIG), 0u) << "a fresh terminal echoes";
  // Lives until the end of the test, so the session still holds the terminal during the last two
  // checks.
  SessionOn shell(board.slave());
  // Through the link and under its own name alike.
  for (const std::string& port : {board.port(), board.slave()}) {
    SCOPED_TRACE(port);
    // The refusal comes inside the stream: the head is still a 200, which open() checks, and the
    // done event is the first and only line.
    auto c = open(queryFor(port));
    EXPECT_EQ(c->readBodyLine(),
              "{\"error\":\"" + port +
                  " is a terminal of this computer, not a board's serial port.\",\"ok\":false,"
                  "\"t\":\"done\"}");
    EXPECT_EQ(c->readBodyLine(2s), std::nullopt);
  }
  expectSameSettings(before, settingsOf(board.slave()));
  EXPECT_FALSE(exclusiveOf(board.slave()));
}

TEST_F(Monitor, RefusesTheComputersOwnTerminalNames) {
  // The same sentence is expected for names such as /dev/tty63 whether or not the machine running
  // the test has that device.
  for (const char* port : {"/dev/tty", "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/console",
                           "/dev/ptmx", "/dev/tty0", "/dev/tty1", "/dev/tty63"}) {
    SCOPED_TRACE(port);
    auto c = open(queryFor(port));
    EXPECT_EQ(c->readBodyLine(),
              "{\"error\":\"" + std::string(port) +
                  " is a terminal of this computer, not a board's serial port.\",\"ok\":false,"
                  "\"t\":\"done\"}");
  }
  // Serial ports whose names start alike are boards' ports.
  for (const char* port : {"/dev/ttyS97", "/dev/ttyUSB97", "/dev/ttyACM97", "/dev/ttyAMA97",
                           "/dev/ttyTW", "/dev/tty1x", "/dev/ttyfd"})
    EXPECT_FALSE(tw::platform::isComputerTerminal(port)) << port;
}

TEST(ComputerTerminal, TheProgramsOwnTerminalIsOneWhenItRunsOnATerminal) {
  PtyBoard window;
  // A link of a board's name to the terminal: only the terminal's session tells it apart.
  const std::string link = "/dev/ttyTWterm" + std::to_string(getpid());
  ::unlink(link.c_str());
  // Making a link in /dev needs the rights to write there. The process number in the name keeps
  // runs at the same time apart, and the unlink before clears what an earlier run with the same
  // number may have left.
  ASSERT_EQ(::symlink(window.slave().c_str(), link.c_str()), 0);
  // The child runs as the program does when started from a terminal window: a session whose
  // controlling terminal is that window, on its standard input. Exit code: a bit per answer
  // that was wrong.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int fd = ::open(window.slave().c_str(), O_RDWR);
    // 64 lies outside the four answer bits 1, 2, 4 and 8, so a terminal that did not open is not
    // mistaken for a wrong answer.
    if (fd < 0) ::_exit(64);
    ::dup2(fd, 0);
    // Each check adds its own bit, so the exit code names the failures together: wrong answers for
    // /dev/stdin and for the link give 2 | 8 = 10.
    int wrong = 0;
    if (!tw::platform::isComputerTerminal("/dev/tty")) wrong |= 1;
    if (!tw::platform::isComputerTerminal("/dev/stdin")) wrong |= 2;
    if (!tw::platform::isComputerTerminal(window.slave())) wrong |= 4;
    if (!tw::platform::isComputerTerminal(link)) wrong |= 8;
    ::_exit(wrong);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting does more than fetch the exit code: the last check needs the session to be over.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unlink(link.c_str());
  // A child ended by a signal has no exit code, and the comparison below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Once no session holds it, the same pseudo-terminal is a board's port again.
  EXPECT_FALSE(tw::platform::isComputerTerminal(window.slave()));
}

// Each case ends a running monitor in its own way, and the same checks follow: the port closed,
// the settings as before, the exclusive flag off.
TEST_F(Monitor, APlainPseudoTerminalGetsItsSettingsBackHoweverTheMonitorEnds) {
  struct Case {
    const char* how;
    std::function<void(std::unique_ptr<HttpConnection>&)> end;
  };
  const std::vector<Case> cases = {
      {"the client leaves", [](auto& c) { c->close(); }},
      {"another monitor takes the port",
       [this](auto&) {
         // This second monitor must end too, or the port would stay open and the wait below would
         // fail. The settings compared afterwards have then passed through two monitors, so the
         // second must not hand back the raw ones of the first.
         auto other = open(queryFor(board.port(), "9600"));
         EXPECT_TRUE(other->readBodyLine());
         other->close();
       }},
      {"an upload takes the port",
       [this](auto&) { auto hold = owner.holdForUpload(board.port()); }},
      {"the program stops", [this](auto&) { owner.closeAll(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    // Read afresh in each round; the check for ECHO below then also catches a terminal that the
    // round before left raw.
    const termios2 before = settingsOf(board.slave());
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    auto c = open(queryFor(board.port(), "250000"));
    // The open event has to be read first: the settings are looked at next, and must already be
    // the monitor's.
    ASSERT_TRUE(c->readBodyLine());
    ASSERT_TRUE(board.waitOpen(true));
    // settingsOf opens the slave while the monitor holds it exclusively, which the system allows
    // only to a privileged user.
    EXPECT_EQ(settingsOf(board.slave()).c_lflag & ECHO, 0u) << "the monitor set the port raw";
    k.end(c);
    ASSERT_TRUE(board.waitOpen(false));
    expectSameSettings(before, settingsOf(board.slave()));
    EXPECT_FALSE(exclusiveOf(board.slave()));
  }
}

TEST_F(Monitor, RefusesBadQueriesAndMethods) {
  // The queries fail one by one: a name in the wrong case, no port, a path too deep, a speed
  // beside a good one (115201), text after the number, a sign, a broken percent escape, and an
  // empty baud.
  for (const std::string& q : std::vector<std::string>{
           "port=com3", "baud=115200", "port=/dev/pts/x/y", queryFor(board.port(), "115201"),
           queryFor(board.port(), "9600x"), queryFor(board.port(), "-9600"), "port=%zz",
           queryFor(board.port()) + "&baud="}) {
    SCOPED_TRACE(q);
    auto r = twtest::httpRequest(server.port(), "GET", "/monitor?" + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request\n");
  }
  // The query is a good one, so only the method can be the cause of the refusal.
  auto put = twtest::httpRequest(server.port(), "PUT", "/monitor?" + queryFor(board.port()));
  EXPECT_EQ(put.status, 405);
  // Here the wait is meant to run out. One check at the end covers the refused requests above,
  // several of which named the board's real port.
  EXPECT_FALSE(board.waitOpen(true, 50ms)) << "a refused request opened the port";
}

TEST_F(Monitor, AnEncodedPortNameIsDecoded) {
  std::string encoded = board.port();
  // Searches from the start each time and ends because the replacement holds no slash: "/dev/x"
  // becomes "%2Fdev/x" and then "%2Fdev%2Fx".
  for (std::size_t at; (at = encoded.find('/')) != std::string::npos;)
    encoded.replace(at, 1, "%2F");
  // The speed stands before the port here, so the order of the parameters is shown not to matter
  // either.
  auto c = open("baud=9600&port=" + encoded);
  EXPECT_EQ(c->readBodyLine(), "{\"baud\":9600,\"port\":\"" + board.port() + "\",\"t\":\"open\"}");
}

TEST_F(Monitor, APortThatCannotOpenGivesOnlyTheDoneEvent) {
  auto c = open(queryFor("/dev/ttyTWnone" + std::to_string(getpid())));
  // This is the first line read, so no open event came before it.
  EXPECT_EQ(c->readBodyLine(), "{\"error\":\"The port /dev/ttyTWnone" + std::to_string(getpid()) +
                                   " was not found; check that the board is plugged in.\","
                                   "\"ok\":false,\"t\":\"done\"}");
  EXPECT_EQ(c->readBodyLine(2s), std::nullopt);
}

// What the system answers to an open decides the sentence and whether the port counts as held
// by another program. A port held exclusively (EBUSY) cannot be made here: root opens it anyway.
TEST(PortOwner, AnOpenThatTheSystemRefusesIsNamedByItsCause) {
  // Replaces openSerial alone and leaves the rest to the real environment. It records each name
  // asked for and fails with the code that the current round has set.
  struct FailingOpen : tw::platform::EnvWrapper {
    FailingOpen() : EnvWrapper(tw::platform::realEnv()) {}
    tw::Result<tw::platform::SerialHandle, tw::platform::SerialOpenError> openSerial(
        const std::string& port) override {
      asked.push_back(port);
      // The system's own text goes along with the code; for EIO it is "Input/output error", which
      // ends the sentence of the last case.
      return tw::platform::SerialOpenError{code, std::system_category().message(code)};
    }
    int code = 0;
    std::vector<std::string> asked;
  } env;
  struct Case {
    int code;
    std::string sentence;
    bool inUse;
  } cases[] = {
      {EBUSY, "The port /dev/ttyUSB7 is in use by another program; close it there first.", true},
      {EACCES,
       "No permission to open /dev/ttyUSB7; the user must be in the dialout group (sudo usermod "
       "-aG dialout $USER, then log in again).",
       false},
      {EIO, "Could not open /dev/ttyUSB7: Input/output error.", false},
  };
  // One owner serves all the cases, so a failed open must leave nothing behind that would make the
  // next one count the port as taken.
  PortOwner owner(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    env.code = c.code;
    auto opened = owner.openReader("/dev/ttyUSB7", 115200);
    ASSERT_FALSE(opened);
    // Stays false even for EBUSY: a port held by another program is told by inUse alone.
    EXPECT_FALSE(opened.error().busy);
    EXPECT_EQ(opened.error().sentence, c.sentence);
    EXPECT_EQ(opened.error().inUse, c.inUse);
  }
  // Three rounds and three entries: each call tried the port exactly once, with no second try
  // after a failure.
  EXPECT_EQ(env.asked, std::vector<std::string>(3, "/dev/ttyUSB7"));
}

TEST_F(Monitor, PostWritesTheExactBytesToTheBoard) {
  auto c = open(queryFor(board.port()));
  // Waits for the open event, since a post to a port without a monitor is answered 409.
  ASSERT_TRUE(c->readBodyLine());
  // The request spells the line ends and quotes as JSON escapes and the é as two raw bytes, and
  // all must reach the board as the plain bytes here. Its member name "DATA" shows that case does
  // not matter.
  const std::string data = "G1 X10\r\nh\xC3\xA9 \"q\"\n";
  auto r =
      post("{\"port\":\"" + board.port() + "\",\"DATA\":\"G1 X10\\r\\nh\xC3\xA9 \\\"q\\\"\\n\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(board.read(data.size()), data);
  EXPECT_EQ(board.read(1, 100ms), "") << "more than was sent reached the board";
}

TEST_F(Monitor, PostRefusals) {
  // Sent before any monitor is open, so a well-formed body still gets 409.
  auto none = post("{\"port\":\"" + board.port() + "\",\"data\":\"x\"}");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "no monitor on that port\n");
  auto c = open(queryFor(board.port()));
  ASSERT_TRUE(c->readBodyLine());
  const std::string port = "\"port\":\"" + board.port() + "\"";
  // A monitor is open by now, so these fail for what the body holds and not for want of a monitor.
  // The last text is one byte over kMaxSendBytes; the post after the loop sends exactly the limit
  // and is taken.
  for (const std::string& body : std::vector<std::string>{
           "not json", "[]", "{" + port + ",\"data\":5}", "{\"port\":\"com1\",\"data\":\"x\"}",
           // Without the text to send there is nothing to do: no silent success.
           "{" + port + "}", "{" + port + ",\"data\":null}", "{" + port + ",\"Data\":null}",
           "{" + port + ",\"data\":\"" + std::string(tw::kMaxSendBytes + 1, 'a') + "\"}"}) {
    // Cut to 60 characters because one of the bodies is longer than kMaxSendBytes.
    SCOPED_TRACE(body.substr(0, 60));
    auto r = post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request\n");
  }
  auto most = post("{" + port + ",\"data\":\"" + std::string(tw::kMaxSendBytes, 'a') + "\"}");
  EXPECT_EQ(most.status, 200);
  EXPECT_EQ(board.read(tw::kMaxSendBytes).size(), tw::kMaxSendBytes);
}

TEST_F(Monitor, PostsQueueInOrderAndABoardThatStopsReadingRefusesTheRestWhole) {
  auto c = open(queryFor(board.port()));
  ASSERT_TRUE(c->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  const std::string port = "\"port\":\"" + board.port() + "\"";
  // The board reads nothing: the system's buffer and then the outbox fill up.
  std::string accepted;
  // Also ends the loop: it stays empty until the first refusal.
  std::string refused;
  // The bound of 100 keeps the test from running on if nothing is ever refused; the ASSERT below
  // then fails and says how much was taken.
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    // Every chunk has the full size and neighbours have different letters, 'a' to 'z' and over
    // again (i = 27 gives 'b'), so a lost or swapped chunk shows in the comparison.
    const std::string chunk(tw::kMaxSendBytes, static_cast<char>('a' + i % 26));
    auto r = post("{" + port + ",\"data\":\"" + chunk + "\"}");
    if (r.status == 200) {
      accepted += chunk;
    } else {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, "the board is not reading\n");
      refused = chunk;
    }
  }
  ASSERT_FALSE(refused.empty()) << "a board that reads nothing took " << accepted.size()
                                << " bytes";
  // Once it reads again, it gets what was answered 200, in order, and nothing of the refused.
  EXPECT_EQ(board.read(accepted.size()), accepted);
  EXPECT_EQ(board.read(1, 300ms), "");
  // A refusal does not end the monitor: once the board has read its backlog, the same stream's
  // port takes text again.
  auto after = post("{" + port + ",\"data\":\"after\\n\"}");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(board.read(6), "after\n");
}

TEST_F(Monitor, AnUnpluggedBoardEndsTheStreamWithTheDoneEvent) {
  auto c = open(queryFor(board.port()));
  ASSERT_TRUE(c->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  ASSERT_TRUE(board.write("last words\n"));
  // Read before the board is unplugged, so the line cannot be lost with the terminal.
  EXPECT_EQ(c->readBodyLine(), "{\"m\":\"last words\",\"t\":\"serial\"}");
  board.unplug();
  EXPECT_EQ(c->readBodyLine(), "{\"error\":\"" + PortOwner::unpluggedReason(board.port()) +
                                   "\",\"ok\":false,\"t\":\"done\"}");
  EXPECT_EQ(c->readBodyLine(), std::nullopt);
}

TEST_F(Monitor, ASecondMonitorOnThePortEndsTheFirst) {
  auto first = open(queryFor(board.port()));
  ASSERT_TRUE(first->readBodyLine());
  auto second = open(queryFor(board.port(), "9600"));
  // The first client is told why its stream ends, and then the stream is over.
  EXPECT_EQ(first->readBodyLine(), "{\"error\":\"" + PortOwner::takenReason(board.port()) +
                                       "\",\"ok\":false,\"t\":\"done\"}");
  EXPECT_EQ(first->readBodyLine(), std::nullopt);
  ASSERT_TRUE(second->readBodyLine());
  // Written only after the second monitor's open event, so the line has a reader and must come out
  // on that stream.
  ASSERT_TRUE(board.write("to the second\n"));
  EXPECT_EQ(second->readBodyLine(), "{\"m\":\"to the second\",\"t\":\"serial\"}");
}

TEST_F(Monitor, AnUploadTakesThePortAndKeepsMonitorsOff) {
  auto c = open(queryFor(board.port()));
  ASSERT_TRUE(c->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  {
    // The hold lasts as long as this object, and the inner block ends it before the last monitor
    // is opened.
    PortOwner::UploadHold hold = owner.holdForUpload(board.port());
    // The port is closed once the hold is given.
    EXPECT_TRUE(board.waitOpen(false, 0ms));
    EXPECT_EQ(c->readBodyLine(), "{\"error\":\"" + PortOwner::uploadReason(board.port()) +
                                     "\",\"ok\":false,\"t\":\"done\"}");
    // Uses a plain request because open() expects a 200 stream, while a held port is refused in
    // the status itself.
    auto busy = twtest::httpRequest(server.port(), "GET", "/monitor?" + queryFor(board.port()));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "busy\n");
    // Other ports are not held.
    PtyBoard other;
    auto o = open(queryFor(other.port()));
    EXPECT_EQ(o->readBodyLine(),
              "{\"baud\":115200,\"port\":\"" + other.port() + "\",\"t\":\"open\"}");
  }
  auto again = open(queryFor(board.port()));
  EXPECT_TRUE(again->readBodyLine());
}

TEST_F(Monitor, TheClientLeavingClosesThePort) {
  auto c = open(queryFor(board.port()));
  ASSERT_TRUE(c->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  c->close();
  EXPECT_TRUE(board.waitOpen(false));
  // The port being closed is not enough: the owner must also have forgotten the monitor, or the
  // post would not get 409.
  auto r = post("{\"port\":\"" + board.port() + "\",\"data\":\"x\"}");
  EXPECT_EQ(r.status, 409);
}

TEST_F(Monitor, CloseAllClosesEveryPort) {
  PtyBoard other;
  auto a = open(queryFor(board.port()));
  auto b = open(queryFor(other.port()));
  ASSERT_TRUE(a->readBodyLine());
  ASSERT_TRUE(b->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  ASSERT_TRUE(other.waitOpen(true));
  owner.closeAll();
  // A wait of 0 ms leaves no time to catch up, so the ports must be closed by the time closeAll
  // returns.
  EXPECT_TRUE(board.waitOpen(false, 0ms));
  EXPECT_TRUE(other.waitOpen(false, 0ms));
}

TEST_F(Monitor, AMegabyteBurstArrivesWholeAndInOrder) {
  auto c = open(queryFor(board.port(), "2000000"));
  ASSERT_TRUE(c->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  std::string burst;
  std::vector<std::string> lines;
  for (int i = 0; burst.size() < (1 << 20); ++i) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(i % 90, 'x'));
    burst += lines.back() + "\r\n";
  }
  // Writes from a thread of its own, since a terminal buffers far less than a megabyte and the
  // write can finish only while the stream is being read.
  std::thread writer([&] { EXPECT_TRUE(board.write(burst)); });
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    auto got = c->readBodyLine(10s);
    // An empty optional never equals a string, so a line that does not come in time fails here
    // too. The loop stops at the first mismatch, as each later line could cost another 10 s.
    if (got != "{\"m\":\"" + lines[i] + "\",\"t\":\"serial\"}") {
      ADD_FAILURE() << "line " << i << ": " << got.value_or("(none)");
      break;
    }
  }
  writer.join();
  EXPECT_EQ(i, lines.size());
}

// A client that stops reading holds up its own port only: another monitor goes on.
TEST_F(Monitor, AStalledClientStopsOnlyItsOwnPort) {
  PtyBoard other;
  auto stalled = open(queryFor(board.port()));
  auto live = open(queryFor(other.port()));
  ASSERT_TRUE(stalled->readBodyLine());
  ASSERT_TRUE(live->readBodyLine());
  ASSERT_TRUE(board.waitOpen(true));
  // Far more than the socket buffers, the monitor's inbox and the terminal's buffer hold: the
  // board's writes stop once everything is full, so it writes from a thread that gives up.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(64 * 1024, 'f');
    while (!stop) (void)board.write(chunk + "\n", 100ms);
  });
  // The flood is running meanwhile, so each of these lines must pass through the other monitor
  // while the first one's client reads nothing.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(other.write("alive " + std::to_string(i) + "\n"));
    EXPECT_EQ(live->readBodyLine(), "{\"m\":\"alive " + std::to_string(i) + "\",\"t\":\"serial\"}");
  }
  // Set before the join, because the thread looks at it only between writes, each given up after
  // 100 ms.
  stop = true;
  stalled->reset();
  flood.join();
}

}  // namespace

// Text from a client must be valid UTF-8 or the whole body is refused, unlike the board's text,
// whose bad bytes are replaced. In the raw strings \r\n is a JSON escape; in the wanted text it is
// the decoded characters.
TEST(MonitorSendBody, ReadsTheTwoMembersAndRefusesTextThatIsNotUTF8) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // "port|data", or "bad"
  };
  const Case cases[] = {
      {"both members", R"({"port":"/dev/ttyUSB0","data":"G1\r\n"})", "/dev/ttyUSB0|G1\r\n"},
      {"names in any case, the later counting", R"({"PORT":"/dev/ttyUSB0","data":"a","DATA":"b"})",
       "/dev/ttyUSB0|b"},
      {"empty text is still text", R"({"port":"/dev/ttyUSB0","data":""})", "/dev/ttyUSB0|"},
      {"a byte that is not UTF-8", "{\"port\":\"/dev/ttyUSB0\",\"data\":\"a\xff\"}", "bad"},
      {"a lone surrogate escape", R"({"port":"/dev/ttyUSB0","data":"\ud800"})", "bad"},
      {"a later null", R"({"port":"/dev/ttyUSB0","data":"a","data":null})", "bad"},
      {"data after the object", R"({"port":"/dev/ttyUSB0","data":"a"} {})", "bad"},
  };
  for (const auto& c : cases) {
    auto send = tw::parseMonitorSend(c.body);
    // A body that is refused gives an empty result, which becomes "bad" here, so one comparison
    // serves both outcomes.
    EXPECT_EQ(send ? send->port + "|" + send->data : "bad", c.want) << c.what;
  }
}
