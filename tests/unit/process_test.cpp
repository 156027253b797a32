#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/defer.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/processes.h"

using namespace std::chrono_literals;
using tw::Context;
using tw::platform::Captured;
using tw::platform::ChildProcess;
using tw::platform::exitStatusText;
using tw::platform::Output;
using tw::platform::ReadResult;
using tw::platform::Stream;
using twtest::processAlive;
using twtest::waitUntilGone;

namespace {

// runCapture and runCaptureInto with the real Env.
tw::Result<Captured> runCapture(const Context::Ptr& ctx, const std::string& exe,
                                const std::vector<std::string>& args) {
  return tw::platform::runCapture(ctx, exe, args, tw::platform::realEnv());
}
tw::Status runCaptureInto(const Context::Ptr& ctx, const std::string& exe,
                          const std::vector<std::string>& args, Captured& got) {
  return tw::platform::runCaptureInto(ctx, exe, args, got, tw::platform::realEnv());
}

ChildProcess startOk(const std::vector<std::string>& args, Output output = Output::merged) {
  auto child = ChildProcess::start(args.at(0), {args.begin() + 1, args.end()}, output,
                                   tw::platform::realEnv());
  if (!child) ADD_FAILURE() << child.error().text();
  return std::move(child.value());
}

// Everything the child writes, until every pipe has ended.
std::string readAll(ChildProcess& child) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto r = child.read(buf, sizeof buf);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return all;
    }
    if (r->kind == ReadResult::Kind::end) return all;
    all.append(buf, r->size);
  }
}

// Reads one line of the child's output (a grandchild's pid, say).
std::string readLine(ChildProcess& child) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    auto r = child.read(&c, 1);
    if (!r || r->kind != ReadResult::Kind::data) return line;
    line += c;
  }
  line.pop_back();
  return line;
}

std::set<std::string> openDescriptors(long pid) {
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(e.path().filename().string());
  return fds;
}

// Whether sig is set in one of the signal masks of /proc/<pid>/status ("SigIgn", "SigBlk").
bool signalInMask(const std::string& status, const std::string& field, int sig) {
  auto at = status.find(field + ":\t");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << field;
    return true;
  }
  unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

}  // namespace

TEST(ExitStatusText, DecimalBelow65536AndLowerCaseHexAbove) {
  const std::pair<unsigned long, const char*> cases[] = {
      {0, "exit status 0"},
      {1, "exit status 1"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005ul, "exit status 0xc0000005"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exitStatusText(code), text) << code;
}

TEST(ChildProcess, ReportsExitCodes) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},  // a signal it did not get from us
  };
  for (const auto& [script, code] : cases) {
    auto child = startOk({"sh", "-c", script});
    auto got = child.wait();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, code) << script;
    EXPECT_EQ(child.wait().value(), code) << "a second wait gives the same code";
  }
}

TEST(ChildProcess, MergedModeKeepsTheOrderOfWrites) {
  auto child = startOk({"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5"});
  EXPECT_EQ(readAll(child), "1\n2\n3\n4\n5\n");
  EXPECT_EQ(child.wait().value(), 0);
}

TEST(ChildProcess, SeparateModeTellsTheStreamsApart) {
  auto child =
      startOk({"sh", "-c", "printf o1; printf e1 >&2; printf o2; printf e2 >&2"}, Output::separate);
  std::string out, err;
  char buf[64];
  for (;;) {
    auto r = child.read(buf, sizeof buf);
    ASSERT_TRUE(r);
    if (r->kind == ReadResult::Kind::end) break;
    (r->stream == Stream::out ? out : err).append(buf, r->size);
  }
  EXPECT_EQ(out, "o1o2");
  EXPECT_EQ(err, "e1e2");
}

TEST(ChildProcess, ChildGetsOnlyTheStandardStreamsAndNullInput) {
  // Descriptors the program holds without close-on-exec: a plain file and a listening socket.
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  ASSERT_EQ(::listen(sock, 1), 0);

  auto child = startOk({"sleep", "30"});
  // The dynamic loader of the new program opens its libraries on descriptor 3 for a moment
  // after the spawn returns, so wait for the list to settle: a descriptor the child inherited
  // stays open for as long as it runs.
  const std::set<std::string> standard{"0", "1", "2"};
  auto fds = openDescriptors(child.pid());
  for (auto until = std::chrono::steady_clock::now() + 5s;
       fds != standard && std::chrono::steady_clock::now() < until;
       fds = openDescriptors(child.pid()))
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/fd/0"),
            "/dev/null");
  child.kill();
  ::close(file);
  ::close(sock);

  // And reading standard input gives its end at once.
  auto cat = runCapture(Context::background(), "cat", {});
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_EQ(cat->out, "");
}

TEST(ChildProcess, RunsInItsOwnGroupWithDefaultSignals) {
  // The program ignores SIGPIPE and blocks its stop signals; its children must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto child = startOk({"sleep", "30"});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), child.pid());
  EXPECT_NE(::getpgid(0), child.pid());
  std::string status = twtest::readFile("/proc/" + std::to_string(child.pid()) + "/status");
  EXPECT_FALSE(signalInMask(status, "SigIgn", SIGPIPE)) << status;
  EXPECT_FALSE(signalInMask(status, "SigBlk", SIGINT)) << status;
}

TEST(ChildProcess, KillingASilentChildEndsItsOutput) {
  auto child = startOk({"sleep", "30"});
  char buf[16];
  child.kill();
  auto r = child.read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ReadResult::Kind::end);
  EXPECT_EQ(child.wait().value(), 1) << "a killed child reports 1";
}

TEST(ChildProcess, KillEndsTheWholeGroupFromAnotherThread) {
  auto child = startOk({"sh", "-c", "sleep 100 & echo $!; sleep 100"});
  long grandchild = std::stol(readLine(child));
  ASSERT_TRUE(processAlive(grandchild));
  std::thread killer([&] { child.kill(); });
  auto code = child.wait();
  killer.join();
  EXPECT_EQ(code.value(), 1);
  EXPECT_TRUE(waitUntilGone(grandchild));
  child.kill();  // after the reap: does nothing
}

TEST(ChildProcess, DestructorKillsTheTree) {
  long shell, grandchild;
  {
    auto child = startOk({"sh", "-c", "sleep 100 & echo $!; sleep 100"});
    shell = child.pid();
    grandchild = std::stol(readLine(child));
  }
  EXPECT_TRUE(waitUntilGone(shell));
  EXPECT_TRUE(waitUntilGone(grandchild));
}

TEST(ChildProcess, LeftoversOfTheGroupDieWhenTheChildExits) {
  // The background sleep holds the pipe; it is killed with the group once the shell exits, so
  // reading ends at once instead of after 100 s.
  auto child = startOk({"sh", "-c", "sleep 100 & echo $!; exit 4"});
  long grandchild = std::stol(readLine(child));
  EXPECT_EQ(readAll(child), "");
  EXPECT_TRUE(waitUntilGone(grandchild));
  EXPECT_EQ(child.wait().value(), 4) << "the child's own status stands";
}

TEST(ChildProcess, ReadingEndsAfterTheGraceWhenAnOutsiderHoldsThePipe) {
  // setsid takes the sleep out of the group, so killing the group cannot end the pipe. The shell
  // exits only once the outsider has left the group (it has written its pid by then).
  twtest::TempDir dir;
  auto pidFile = (dir / "pid").string();
  twtest::KillOnExit outsider;
  auto start = std::chrono::steady_clock::now();
  auto got = runCapture(
      Context::background(), "sh",
      {"-c", "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 60' & while [ ! -s " + pidFile +
                 " ]; do sleep 0.01; done; cat " + pidFile + "; echo late >&2; exit 0"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  outsider.pid = std::stol(got->out);
  EXPECT_EQ(got->err, "late\n");
  EXPECT_GE(took, ChildProcess::kExitGrace);
  EXPECT_LT(took, 20s) << "must not wait for the outsider's 60 s";
  EXPECT_TRUE(processAlive(outsider.pid)) << "the outsider is no part of the child's group";
}

// A writer that leaves the child's group (setsid) and goes on writing for 30 s unless killed,
// either a line every 100 ms or as fast as it can. Reading must end about kExitGrace after the
// child's own end or its kill, however much the outsider still writes.
TEST(RunCapture, ReturnsSoonAfterTheEndThoughAnOutsiderGoesOnWriting) {
  const std::string everyTenthSecond =
      "i=0; while [ $i -lt 300 ]; do echo x; sleep 0.1; i=$((i+1)); done";
  struct Case {
    const char* name;
    std::string writer;  // run by the outsider, which first writes its pid to $PIDFILE
    bool cancel;         // end the context while the child waits, instead of exiting 0
  } cases[] = {
      {"a line every 100 ms, the child exits", everyTenthSecond, false},
      {"a flood on stderr, the child exits", "exec timeout 30 yes >&2", false},
      {"a line every 100 ms, the child is killed", everyTenthSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twtest::TempDir dir;
    const std::string pidFile = (dir / "pid").string();
    long outsiderPid = 0;
    tw::Defer killGroup([&] {  // the outsider leads a session, and so a group, of its own
      if (outsiderPid > 0) ::kill(static_cast<pid_t>(-outsiderPid), SIGKILL);
    });
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
      if (!c.cancel) return;
      while (twtest::readFile(pidFile).empty()) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);
      ctx->cancel();
    });
    const std::string script = "setsid sh -c 'echo $$ > " + pidFile + "; " + c.writer +
                               "' & while [ ! -s " + pidFile + " ]; do sleep 0.01; done; " +
                               (c.cancel ? "sleep 1000" : "exit 0");
    auto start = std::chrono::steady_clock::now();
    auto got = runCapture(ctx, "sh", {"-c", script});
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    outsiderPid = std::stol(twtest::readFile(pidFile));
    if (c.cancel) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "exit status 1");
    } else {
      EXPECT_TRUE(got) << got.error().text();
    }
    EXPECT_LT(took, 10s) << "must not read the outsider's 30 s of output";
  }
}

TEST(RunCapture, GivesStdoutWholeAndStderrApart) {
  auto got = runCapture(Context::background(), "sh",
                        {"-c", "head -c 300000 /dev/zero | tr '\\0' x; echo warn >&2"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->out, std::string(300000, 'x'));
  EXPECT_EQ(got->err, "warn\n");
}

TEST(RunCapture, KeepsOnlyTheEndOfStderr) {
  auto got = runCapture(Context::background(), "sh",
                        {"-c",
                         "{ head -c 1048576 /dev/zero | tr '\\0' e; printf END; } >&2; "
                         "echo out"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->out, "out\n");
  ASSERT_EQ(got->err.size(), tw::platform::kCaptureErrTail);
  EXPECT_TRUE(got->err == std::string(tw::platform::kCaptureErrTail - 3, 'e') + "END");
}

TEST(RunCapture, StdoutPastItsLimitKillsTheChildAndFails) {
  const std::size_t limit = tw::platform::kCaptureOutMax;
  struct Case {
    std::size_t bytes;
    bool ok;
  } cases[] = {{limit, true}, {limit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    tw::platform::Captured got;
    auto start = std::chrono::steady_clock::now();
    // The child would wait 30 s after writing unless it is stopped.
    auto s =
        runCaptureInto(Context::background(), "sh",
                       {"-c", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' o; " +
                                  (c.ok ? "exit 0" : "sleep 30")},
                       got);
    EXPECT_EQ(got.out.size(), limit) << "at most the limit is kept";
    EXPECT_EQ(got.out.find_first_not_of('o'), std::string::npos);
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "sh wrote more than 4 MiB");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the child was left running";
    }
  }
}

TEST(RunCapture, IntoKeepsThePartialOutputOfAFailedRun) {
  tw::platform::Captured got;
  auto s = runCaptureInto(Context::background(), "sh", {"-c", "echo partial; echo why >&2; exit 5"},
                          got);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "exit status 5");
  EXPECT_EQ(got.out, "partial\n");
  EXPECT_EQ(got.err, "why\n");
}

TEST(RunCapture, ErrorTexts) {
  twtest::TempDir dir;
  auto plain = dir / "not-executable";
  twtest::writeFile(plain, "#!/bin/sh\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"sh", "-c", "echo out; exit 2"}, "exit status 2"},
      {{"/nonexistent/arduino-cli"},
       "could not start /nonexistent/arduino-cli: No such file or directory"},
      {{plain.string()}, "could not start " + plain.string() + ": Permission denied"},
  };
  for (const auto& [cmd, text] : cases) {
    auto got = runCapture(Context::background(), cmd[0], {cmd.begin() + 1, cmd.end()});
    ASSERT_FALSE(got) << cmd[0];
    EXPECT_EQ(got.error().text(), text);
  }
}

TEST(ChildProcess, AStartWithoutFreeDescriptorsNamesTheShortage) {
  // In a child of the test, which may use up its own descriptors: the exit code says what the
  // start answered (0: the shortage in words, as a resource error).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit few{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(10);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) ::_exit(11);
    auto child = ChildProcess::start("/bin/true", {}, Output::merged, tw::platform::realEnv());
    if (child) ::_exit(12);
    if (child.error().kind() != tw::ErrorKind::noResources) ::_exit(13);
    ::_exit(child.error().text() == "too many open files" ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunCapture, AnEndedContextStartsNothing) {
  twtest::TempDir dir;
  auto marker = (dir / "started").string();
  auto canceled = Context::withCancel(Context::background());
  canceled->cancel();
  auto expired = Context::withTimeout(Context::background(), 1ms);
  ASSERT_TRUE(expired->waitFor(5s));
  const std::pair<Context::Ptr, const char*> cases[] = {
      {canceled, "context canceled"},
      {expired, "context deadline exceeded"},
  };
  for (const auto& [ctx, text] : cases) {
    auto got = runCapture(ctx, "touch", {marker});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), text);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCapture, ContextEndingKillsTheTreeAndReportsExitStatus1) {
  twtest::TempDir dir;
  auto pidFile = dir / "pid";
  auto ctx = Context::withCancel(Context::background());
  // Cancels once the grandchild's pid is on record.
  std::thread canceller([&] {
    while (twtest::readFile(pidFile).find('\n') == std::string::npos)
      std::this_thread::sleep_for(5ms);
    ctx->cancel();
  });
  auto got =
      runCapture(ctx, "sh", {"-c", "sleep 100 & echo $! > " + pidFile.string() + "; sleep 100"});
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "exit status 1");
  EXPECT_TRUE(waitUntilGone(std::stol(twtest::readFile(pidFile))));
}
