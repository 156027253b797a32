// The fake Arduino CLI that the other tests drive instead of the real one: rule choice, output
// shapes and order, exit codes, the call log, and refusing a broken scenario.
#include "support/fake_cli.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using twtest::AppProcess;

// POSIX leaves this declaration to the program. runSplit hands it to the child, which therefore
// sees the variables as SetUp left them.
extern char** environ;

namespace {

using Args = std::vector<std::string>;

// How a call run through runMerged ended; exit stays -1 when the fake did not end in time.
struct Merged {
  std::string output;  // stdout and stderr through one pipe
  int exit = -1;
};

// The same for runSplit, where the order between the two streams is lost and only the order within
// each can be checked.
struct Split {
  std::string out, err;
  int exit = -1;
};

class FakeCliTest : public ::testing::Test {
 protected:
  // Clears both variables first, because a value inherited from the outer environment would win
  // over the scenario and log that belong to this test's folder.
  void SetUp() override {
    ::unsetenv("FAKE_CLI_SCENARIO");
    ::unsetenv("FAKE_CLI_LOG");
    fake = twtest::installFakeCli(dir.path());
    config = (dir / "arduino-cli.yaml").string();
    // The data folder's name holds a space on purpose of the quoting: the touch-data test looks
    // for its file below exactly this folder.
    twtest::writeFile(config, "directories:\n  data: \"" + (dir / "data dir").string() +
                                  "\"\n  user: \"/nowhere\"\n");
  }

  // Works on its own copy, so the caller's list stays as it was: {"core", "list"} becomes
  // {"--config-file", config, "core", "list"}.
  Args withConfig(Args command) const {
    command.insert(command.begin(), {"--config-file", config});
    return command;
  }

  // Waits for the exit first and then for the rest of the output, since the process can be gone
  // while its last bytes are still unread.
  Merged runMerged(const Args& args, AppProcess::Env env = {}) const {
    AppProcess p(fake.exe.string(), args, env);
    auto code = p.waitExit(10s);
    EXPECT_TRUE(code.has_value()) << "fake did not end";
    p.waitForOutput("\x01never", 2s);  // text never printed: waits for the end of the output
    return {p.output(), code.value_or(-1)};
  }

  // Starts the fake with one pipe per stream and reads both through poll. Reading one to its end
  // before the other could block for ever, with the fake stuck writing to a full pipe.
  Split runSplit(const Args& args) const {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // These run in the child in the order added, so the copies onto 1 and 2 are made before the
    // originals close. A write end left open there would only be one more holder of the pipe.
    for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> strings{fake.exe.string()};
    strings.insert(strings.end(), args.begin(), args.end());
    // argv points into the buffers of strings, so that vector must not change until the spawn is
    // done. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    // The parent's write ends have to go next: a read reports the end only when no process holds a
    // write end any more.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Split r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // Goes on until both pipes have ended. Ten seconds without any event, or a failed poll, also
    // leaves the loop, with whatever was read so far.
    while (open > 0 && ::poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A hang-up sets revents even though only POLLIN was asked for, so testing for any event
        // lets the read below find the end.
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
          // other is still open.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  twtest::TempDir dir;
  twtest::FakeCli fake;
  std::string config;
};

// Calls in order against one scenario: wildcards, prefix matching, per-pattern "try" counters
// that persist across calls, fall-through to later rules, and the call log.
TEST_F(FakeCliTest, PicksTheFirstMatchingRuleWithTryCountedPerPattern) {
  // The lib pattern is met by the fourth, sixth and seventh calls below. Only the sixth is its
  // second match, so only that one prints, although its middle word differs from the fourth's.
  twtest::writeScenario(fake.scenario, R"(# install fails once, then works
rule core install *
try 1
  out first install
  exit 1
rule core install *
  out later install
rule lib * ArduinoJson
try 2
  out second json
rule board list
  out boards
)");
  // A call that no rule takes is expected to print nothing and exit with 0.
  struct Call {
    Args command;
    std::string output;
    int exit;
  };
  const std::vector<Call> calls = {
      {{"core", "install", "esp32:esp32@3.0.7"}, "first install\n", 1},
      {{"core", "install", "esp32:esp32@3.0.7"}, "later install\n", 0},
      {{"core", "install", "arduino:avr"}, "later install\n", 0},
      {{"lib", "install", "ArduinoJson"}, "", 0},  // counter 1 of "lib * ArduinoJson"
      {{"lib", "install", "Servo"}, "", 0},        // other word: does not count
      {{"lib", "remove", "ArduinoJson"}, "second json\n", 0},
      {{"lib", "install", "ArduinoJson"}, "", 0},
      {{"board", "list", "--format", "json"}, "boards\n", 0},  // rule words are a prefix
      {{"board"}, "", 0},                                      // shorter than the rule
      {{"core", "list"}, "", 0},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(testing::PrintToString(c.command));
    // The calls must run in the listed order against the one scenario, because each moves the
    // counters that later ones depend on.
    Merged r = runMerged(withConfig(c.command));
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit, c.exit);
  }
  auto log = twtest::readCallLog(fake.log);
  ASSERT_EQ(log.size(), calls.size());
  // The log keeps the whole command line, --config-file included, although the rules are matched
  // against the words after it.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(log[i], withConfig(calls[i].command));

  // Arguments with spaces stay whole, and a call without arguments is an empty entry.
  runMerged({"--config-file", "/a b/c.yaml", "compile"});
  runMerged({});
  log = twtest::readCallLog(fake.log);
  ASSERT_EQ(log.size(), calls.size() + 2);
  EXPECT_EQ(log[calls.size()], (Args{"--config-file", "/a b/c.yaml", "compile"}));
  EXPECT_EQ(log.back(), Args{});
}

// What one rule prints, with stdout and stderr on one pipe, and how it ends.
TEST_F(FakeCliTest, PlaysStepsInOrderOnOnePipe) {
  struct Case {
    const char* name;
    std::string steps;
    std::string output;
    int exit;
  };
  // Progress cuts the total into equal parts: 34.50 MiB in 3 steps gives 11.50, 23.00 and 34.50.
  // Updates end in a carriage return and the last in a newline. In the time case, two steps of 600
  // ms come to 1.2 s, shown as 00m01s.
  const std::vector<Case> cases = {
      {"interleaved streams", "out a\nerr b\nout c\nerr d\n", "a\nb\nc\nd\n", 0},
      {"escapes and \\c", "  out x\\ty\\\\z\\x41\\c\n  out \\rnext\\n\n", "x\ty\\zA\rnext\n\n", 0},
      {"empty line and spacing kept", "out\nout   two  spaces \n", "\n  two  spaces \n", 0},
      {"progress", "progress esp32:esptool_py@4.6 34.50 MiB 3 20\n",
       "esp32:esptool_py@4.6 11.50 MiB / 34.50 MiB 33.33% 00m00s\r"
       "esp32:esptool_py@4.6 23.00 MiB / 34.50 MiB 66.67% 00m00s\r"
       "esp32:esptool_py@4.6 34.50 MiB / 34.50 MiB 100.00% 00m00s\n",
       0},
      {"progress time field", "progress tool 2 KiB 2 600\n",
       "tool 1.00 KiB / 2.00 KiB 50.00% 00m00s\rtool 2.00 KiB / 2.00 KiB 100.00% 00m01s\n", 0},
      {"repeat on stderr", "repeat 3 5 err tick  tock\n", "tick  tock\ntick  tock\ntick  tock\n",
       0},
      {"flood", "flood 3\n", "flood line 1\nflood line 2\nflood line 3\n", 0},
      {"exit stops the rule", "out bye\nsleep 10\nexit 7\nout never\n", "bye\n", 7},
      {"exit 0 explicitly", "err warn\nexit 0\n", "warn\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the scenario, with its steps as the body of a single rule.
    twtest::writeScenario(fake.scenario, "rule compile\n" + c.steps);
    Merged r = runMerged(withConfig({"compile", "--fqbn", "x:y:z"}));
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit, c.exit);
  }
}

TEST_F(FakeCliTest, KeepsStdoutAndStderrApartOnSeparatePipes) {
  twtest::writeScenario(fake.scenario, "rule core list\nout [\nerr warning\nout ]\nexit 3\n");
  Split r = runSplit(withConfig({"core", "list", "--format", "json"}));
  EXPECT_EQ(r.out, "[\n]\n");
  EXPECT_EQ(r.err, "warning\n");
  EXPECT_EQ(r.exit, 3);
}

// A reader sees each line while the fake still runs: nothing waits in a buffer until exit.
TEST_F(FakeCliTest, LinesArriveBeforeTheProgramEnds) {
  // The \c escape drops the newline, so the err step adds nothing to the output, and hang then
  // keeps the process alive until it is killed.
  twtest::writeScenario(fake.scenario, "rule upload\nout ready\nerr \\c\nhang\n");
  AppProcess p(fake.exe.string(), withConfig({"upload"}), {});
  EXPECT_TRUE(p.waitForOutput("ready\n", 5s));
  EXPECT_FALSE(p.waitExit(50ms).has_value()) << "hang must not end";
  p.signal(SIGKILL);
  EXPECT_EQ(p.waitExit(5s), 128 + SIGKILL);
}

TEST_F(FakeCliTest, SpawnLeavesAGrandchildInTheSameGroupAndLogsItsPid) {
  twtest::writeScenario(fake.scenario, "rule compile\nspawn 30\nout parent done\n");
  AppProcess p(fake.exe.string(), withConfig({"compile"}), {});
  // The exit has to be awaited first: what follows is about a grandchild that outlives its parent.
  ASSERT_EQ(p.waitExit(5s), 0);
  EXPECT_TRUE(p.waitForOutput("parent done\n", 5s));
  auto pids = twtest::readSpawnedPids(fake.log);
  ASSERT_EQ(pids.size(), 1u);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(pids[0], 0), 0) << "grandchild should still run";
  // The group still bears the parent's pid after the parent is gone, so a signal to that group
  // would reach the grandchild.
  EXPECT_EQ(::getpgid(pids[0]), p.pid());
  ::kill(pids[0], SIGKILL);  // lets the output pipe close
  // Pids and calls are read from the same log file, and the pid entry must not show up as a call.
  EXPECT_EQ(twtest::readCallLog(fake.log), std::vector<Args>{withConfig({"compile"})});
}

TEST_F(FakeCliTest, TouchDataCreatesTheFileInTheConfiguredDataFolder) {
  twtest::writeScenario(fake.scenario, "rule core install *\ntouch-data packages/esp32/marker\n");
  Merged r = runMerged(withConfig({"core", "install", "esp32:esp32"}));
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data dir" / "packages" / "esp32" / "marker"));
}

TEST_F(FakeCliTest, EnvironmentNamesScenarioAndLog) {
  // Both scenarios answer the same command with different text, so the output tells which one was
  // used.
  twtest::writeScenario(dir / "other.scenario", "rule version\nout from env\n");
  twtest::writeScenario(fake.scenario, "rule version\nout beside\n");
  Merged r = runMerged({"version"}, {{"FAKE_CLI_SCENARIO", (dir / "other.scenario").string()},
                                     {"FAKE_CLI_LOG", (dir / "other.log").string()}});
  EXPECT_EQ(r.output, "from env\n");
  EXPECT_EQ(twtest::readCallLog(dir / "other.log"), std::vector<Args>{{"version"}});
  EXPECT_TRUE(twtest::readCallLog(fake.log).empty());

  // No scenario at all: silent success.
  std::filesystem::remove(fake.scenario);
  r = runMerged({"version"});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit, 0);
}

// A scenario mistake anywhere fails every call with 99 and a message, before any step runs.
TEST_F(FakeCliTest, BrokenScenarioFailsWith99) {
  struct Case {
    const char* name;
    std::string scenario;
    Args command;
    std::string message;
    std::string out = "";  // steps run only once the whole scenario has been read
  };
  const Args compile = {"--config-file", "cfg.yaml", "compile"};
  // Each message is a fragment looked for in stderr. The last case is no reading mistake: the
  // missing option shows only when touch-data runs, so "hi" is already out.
  const std::vector<Case> cases = {
      {"unknown directive in another rule", "rule compile\nout hi\nrule upload\nsleeep 10\n",
       compile, "unknown directive \"sleeep\""},
      {"step before any rule", "out hi\nrule compile\n", compile, "before the first rule"},
      {"try not right after rule", "rule compile\nout hi\ntry 1\n", compile, "right after"},
      {"unknown escape", "rule compile\nout a\\qb\n", compile, "unknown escape"},
      {"short hex escape", "rule compile\nout \\x4\n", compile, "two hex digits"},
      {"bad number", "rule compile\nsleep soon\n", compile, "not a whole number"},
      {"progress arguments", "rule compile\nprogress x 10 MiB 3\n", compile, "expects 5"},
      {"repeat stream", "rule compile\nrepeat 2 1 both hi\n", compile, "out or err"},
      {"touch-data without config",
       "rule compile\nout hi\ntouch-data f\n",
       {"compile"},
       "--config-file",
       "hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twtest::writeScenario(fake.scenario, c.scenario);
    Split r = runSplit(c.command);
    EXPECT_EQ(r.exit, 99);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // A scenario named by the variable must exist, whereas an absent one beside the fake counts as
  // silent success.
  Merged r = runMerged(compile, {{"FAKE_CLI_SCENARIO", (dir / "missing.scenario").string()}});
  EXPECT_EQ(r.exit, 99);
  EXPECT_NE(r.output.find("cannot read scenario"), std::string::npos) << r.output;
}

}  // namespace
