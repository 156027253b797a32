#include "toolchain/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/processes.h"
#include "support/cancel_later.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tw::Context;
using tw::LineToken;
using tw::scanLinesCR;

namespace {

using Lines = std::vector<std::string>;

// Whether the watchdog ended the run.
bool stalled(const tw::WatchedRun& run) {
  return !run.status && run.status.error().kind() == tw::ErrorKind::stalled;
}

// Runs the CLI commands of these tests through a stand-in executable: "cli" drops the
// "--config-file <path>" pair and runs the rest as a command, "args-cli" prints each argument it
// got on a line of its own.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    script("cli", "#!/bin/sh\nshift 2\nexec \"$@\"\n");
    script("args-cli", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n");
    useCli("cli");
  }

  void script(const std::string& name, const std::string& text) {
    twtest::writeFile(dir_ / name, text);
    ::chmod((dir_ / name).c_str(), 0755);
  }

  // Runs the commands from now on through dir_/name, with the real Env.
  void useCli(const std::string& name) {
    runner_.emplace((dir_ / name).string(), tw::platform::realEnv());
  }

  tw::LineFn collect() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }

  tw::Status sh(const std::string& script) {
    return runner_->run(Context::background(), collect(), "cfg.yaml", {"sh", "-c", script});
  }

  tw::WatchedRun watched(const std::string& script, std::chrono::nanoseconds stall,
                         const Context::Ptr& ctx = Context::background()) {
    return runner_->runWatched(ctx, collect(), "cfg.yaml", stall, {"sh", "-c", script});
  }

  twtest::TempDir dir_;
  std::optional<tw::Runner> runner_;
  Lines lines_;
};

// A shell loop printing n lines made by the shell expression line (with $i from 1), pausing
// pause between them.
std::string loop(int n, const std::string& line, const char* pause = "0") {
  return "i=1; while [ $i -le " + std::to_string(n) + " ]; do echo \"" + line + "\"; sleep " +
         pause + "; i=$((i+1)); done";
}

}  // namespace

TEST(ScanLinesCR, CutsAtTheFirstCROrLF) {
  struct Case {
    std::string data;
    bool atEOF;
    LineToken want;
  };
  const Case cases[] = {
      {"a\r\nb", false, {true, 2, "a"}},
      {"\nb", false, {true, 1, ""}},             // the rest of a CR LF pair: an empty token
      {"x \t\rmore", false, {true, 4, "x \t"}},  // trimming is the reader's job
      {"ab\ncd\r", false, {true, 3, "ab"}},
      {"partial", false, {false, 0, ""}},
      {"partial", true, {true, 7, "partial"}},
      {"", true, {false, 0, ""}},
      {"", false, {false, 0, ""}},
  };
  for (const auto& c : cases) {
    LineToken got = scanLinesCR(c.data, c.atEOF);
    EXPECT_EQ(got.found, c.want.found) << c.data;
    EXPECT_EQ(got.advance, c.want.advance) << c.data;
    EXPECT_EQ(got.token, c.want.token) << c.data;
  }
}

TEST_F(Runner, CutsLinesAtEveryCROrLFAndTrimsTrailingBlanks) {
  const std::pair<const char*, Lines> cases[] = {
      {R"(printf 'a\r\nb')", {"a", "b"}},
      {R"(printf 'x \t\r')", {"x"}},
      {R"(printf '  lead\n')", {"  lead"}},
      {R"(printf ' \t \n\t\r\n\n\nz \n')", {"z"}},
      {R"(printf 'p1\rp2\rp3\n')", {"p1", "p2", "p3"}},
      {R"(printf 'in  \tside\t \n')", {"in  \tside"}},
      {R"(printf '\377\376 raw \351\n')", {"\xff\xfe raw \xe9"}},  // bytes as written
  };
  for (const auto& [script, want] : cases) {
    lines_.clear();
    auto err = sh(script);
    EXPECT_TRUE(err) << script;
    EXPECT_EQ(lines_, want) << script;
  }
}

// With a batch end, the owner of the callback learns where each read's lines end: here two
// writes far apart, so two reads, and an unterminated last line, which comes at the end of the
// output as a batch of its own. Both ways of running give the same lines and marks.
TEST_F(Runner, TellsTheEndOfEachReadsLines) {
  const std::string script = R"(printf 'a\nb\n'; sleep 0.3; printf 'c\nd')";
  Lines got;
  tw::LineBatchFn onLines{[&](std::string_view line) { got.emplace_back(line); },
                          [&] { got.emplace_back("|"); }};
  const Lines want{"a", "b", "|", "c", "|", "d", "|"};
  ASSERT_TRUE(runner_->run(Context::background(), onLines, "cfg", {"sh", "-c", script}));
  EXPECT_EQ(got, want);
  got.clear();
  auto run = runner_->runWatched(Context::background(), onLines, "cfg", 10s, {"sh", "-c", script});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(got, want);
  EXPECT_EQ(run.tail, (Lines{"a", "b", "c", "d"}));
}

TEST_F(Runner, MergesStdoutAndStderrInWriteOrder) {
  ASSERT_TRUE(sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2"));
  EXPECT_EQ(lines_, (Lines{"1", "2", "3", "4"}));
}

TEST_F(Runner, PassesTheConfigFileThenTheCommand) {
  useCli("args-cli");
  ASSERT_TRUE(runner_->run(Context::background(), collect(), "/data/arduino-cli.yaml",
                           {"core", "install", "esp32:esp32"}));
  EXPECT_EQ(lines_,
            (Lines{"--config-file", "/data/arduino-cli.yaml", "core", "install", "esp32:esp32"}));
}

TEST_F(Runner, ExitStatusIsTheErrorAndLinesStillArrive) {
  auto got = watched("echo before; exit 3", 0s);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().text(), "exit status 3");
  EXPECT_FALSE(stalled(got));
  EXPECT_EQ(got.tail, Lines{"before"});
  EXPECT_EQ(lines_, Lines{"before"});
}

TEST_F(Runner, StartFailureGivesNoLinesAndAnEmptyTail) {
  useCli("missing-cli");
  auto got = watched("echo never", 300ms);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().text(),
            "could not start " + (dir_ / "missing-cli").string() + ": No such file or directory");
  EXPECT_FALSE(stalled(got));
  EXPECT_TRUE(got.tail.empty());
  EXPECT_TRUE(lines_.empty());

  useCli("cli");
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  got = watched("echo never", 300ms, ended);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().text(), "context canceled");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Runner, TailKeepsTheLast40LinesInOrder) {
  auto got = watched(loop(45, "line $i"), 0s);
  ASSERT_TRUE(got.status);
  Lines want;
  for (int i = 6; i <= 45; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(got.tail, want);
  EXPECT_EQ(lines_.size(), 45u);
  EXPECT_EQ(lines_.front(), "line 1");
}

TEST(ActivityKey, ItemAndAmountOfADownloadLineElseTheWholeLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"esp32:tool@1.0 1.50 MiB / 34.50 MiB 4% 00m03s", "esp32:tool@1.0|1.50 MiB"},
      {"tool 12 KB/100 KB", "tool|12 KB"},
      {"tool 12B\t/ 100B", "tool|12B"},
      {"x 1.5 MB /", "x|1.5 MB"},
      // Earlier slashes in the item name do not hide the amount's.
      {"/opt/pkg/tool 3.0 GiB / 9 GiB", "/opt/pkg/tool|3.0 GiB"},
      // Lines that are no download progress.
      {"compiling /tmp/sketch/main.cpp", "compiling /tmp/sketch/main.cpp"},
      {"BUILD/output ready", "BUILD/output ready"},
      {"SUB/dir 1 B", "SUB/dir 1 B"},  // a "B" right before a "/", but no amount there
      {"item 1.5 MiB", "item 1.5 MiB"},
      {"1.5 MiB / 3 MiB", "1.5 MiB / 3 MiB"},  // no item name before the amount
  };
  for (const auto& [line, want] : cases) {
    std::string key = "stale";
    tw::activityKey(line, key);
    EXPECT_EQ(key, want) << line;
  }
}

TEST_F(Runner, WatchdogStopsACommandWhoseActivityStandsStill) {
  const std::pair<const char*, std::string> cases[] = {
      {"silence", "echo start; sleep 30"},
      // Only what follows the "/" changes: no activity.
      {"same amount", loop(200, "esp32:tool@1.0 1.50 MiB / 34.50 MiB $i% 00m0${i}s", "0.02")},
      // The same with an item name that is not UTF-8.
      {"same amount, raw bytes", loop(200, "t\377ol 1.50 MiB / 34.50 MiB $i%", "0.02")},
      {"same line", loop(200, "Waiting for the board", "0.02")},
  };
  for (const auto& [what, script] : cases) {
    auto start = std::chrono::steady_clock::now();
    auto got = watched(script, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(stalled(got)) << what;
    EXPECT_FALSE(got.status) << what;
    EXPECT_GE(took, 300ms) << what;
    EXPECT_LT(took, 3s) << what << ": the command was left running";
  }
}

TEST_F(Runner, ChangingActivityKeepsTheCommandAlive) {
  // Each of these runs about 1 s, twice the stall limit, and changes its key every 20 ms.
  const std::pair<const char*, std::string> cases[] = {
      {"growing amount", loop(45, "esp32:tool@1.0 $i.00 MiB / 99.00 MiB 1%", "0.02")},
      {"next item", loop(45, "item$i 1.00 MiB / 2.00 MiB 50%", "0.02")},
      {"changing lines", loop(45, "compiling file $i", "0.02")},
  };
  for (const auto& [what, script] : cases) {
    auto got = watched(script, 500ms);
    EXPECT_TRUE(got.status) << what;
    EXPECT_FALSE(stalled(got)) << what;
    EXPECT_EQ(got.tail.size(), 40u) << what;
  }
}

TEST_F(Runner, StallZeroNeverFires) {
  auto got = watched("sleep 1; echo done", 0s);
  EXPECT_TRUE(got.status);
  EXPECT_FALSE(stalled(got));
  EXPECT_EQ(got.tail, Lines{"done"});
}

TEST_F(Runner, CancelKillsTheWholeGroup) {
  auto ctx = Context::withCancel(Context::background());
  long grandchild = 0;
  auto got = runner_->runWatched(ctx,
                                 [&](std::string_view line) {
                                   grandchild = std::stol(std::string(line));
                                   ctx->cancel();
                                 },
                                 "cfg.yaml", 0s, {"sh", "-c", "sleep 1000 & echo $!; sleep 1000"});
  EXPECT_FALSE(got.status);
  EXPECT_FALSE(stalled(got));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(twtest::waitUntilGone(grandchild));
}

TEST_F(Runner, OverlongLinesAreSkippedAndReadingGoesOn) {
  // A line is accepted when it fits in 1 MiB with its terminator.
  auto bytes = [](std::size_t n) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; ";
  };
  auto got =
      watched("echo before; " + bytes(3 * 1024 * 1024) + "echo; " + bytes(tw::kLineMax) + "echo; " +
                  bytes(tw::kLineMax - 1) + "echo; echo after1; " + bytes(2 * 1024 * 1024) +
                  "printf '\\r'; " + bytes(5 * 1024 * 1024) + "echo after2; echo after3",
              0s);
  ASSERT_TRUE(got.status);
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], "before");
  EXPECT_EQ(lines_[1], std::string(tw::kLineMax - 1, 'x'));
  EXPECT_EQ(lines_[2], "after1");
  EXPECT_EQ(lines_[3], "after3") << "\"after2\" ended the skipped 5 MiB line, so it went with it";
}

TEST_F(Runner, ReturnsWhenTheChildExitsThoughAGrandchildHoldsThePipe) {
  auto start = std::chrono::steady_clock::now();
  auto got = watched("sleep 600 & echo $!; exit 0", 0s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.status);
  EXPECT_LT(took, 5s);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(twtest::waitUntilGone(std::stol(lines_[0])));
}

// A helper that leaves the command's group (setsid) and prints a line every 100 ms for 30 s
// unless killed: however the command ends (it exits, the page is closed, the build limit or the
// stall limit passes), the run returns about ChildProcess::kExitGrace later.
TEST_F(Runner, ReturnsSoonAfterTheEndThoughAnEscapedHelperKeepsPrinting) {
  struct Case {
    const char* name;
    const char* leader;  // what the command does once the helper runs
    std::chrono::milliseconds stall;
    std::function<Context::Ptr()> ctx;
    bool ok;
    bool stalled;
  } cases[] = {
      {"the command exits 0", "exit 0", 0ms, [] { return Context::background(); }, true, false},
      {"the page is closed", "sleep 1000", 0ms, [] { return twtest::cancelledAfter(300ms); }, false,
       false},
      {"the build limit passes", "sleep 1000", 0ms,
       [] { return Context::withTimeout(Context::background(), 300ms); }, false, false},
      // The helper's line never changes: no activity.
      {"the stall limit passes", "sleep 1000", 300ms, [] { return Context::background(); }, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = (dir_ / "helper.pid").string();
    std::filesystem::remove(pidFile);
    tw::Defer killGroup([&] {  // the helper leads a session, and so a group, of its own
      long pid = std::atol(twtest::readFile(pidFile).c_str());
      if (pid > 0) ::kill(static_cast<pid_t>(-pid), SIGKILL);
    });
    auto ctx = c.ctx();
    auto start = std::chrono::steady_clock::now();
    const std::string script = "setsid sh -c 'echo $$ > " + pidFile +
                               "; i=0; while [ $i -lt 300 ]; do echo x; sleep 0.1; "
                               "i=$((i+1)); done' & while [ ! -s " +
                               pidFile + " ]; do sleep 0.01; done; " + c.leader;
    auto got = watched(script, c.stall, ctx);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.status.ok(), c.ok);
    EXPECT_EQ(stalled(got), c.stalled);
    EXPECT_LT(took, 10s) << "must not wait for the helper's 30 s of output";
  }
}

TEST_F(Runner, DeadlineKillsTheWholeGroupAndReapsTheChild) {
  // The shell reports its own pid and that of a backgrounded grandchild, then waits for ever.
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = watched("sleep 1000 & echo $$ $!; sleep 1000", 0s, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(got.status);
  EXPECT_FALSE(stalled(got));
  ASSERT_EQ(lines_.size(), 1u);
  long shell = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(lines_[0].c_str(), "%ld %ld", &shell, &grandchild), 2) << lines_[0];
  EXPECT_TRUE(twtest::waitUntilGone(grandchild));
  // Reaped, not left a zombie: the child's /proc entry is gone.
  struct stat st;
  EXPECT_NE(::stat(("/proc/" + std::to_string(shell)).c_str(), &st), 0);
}
