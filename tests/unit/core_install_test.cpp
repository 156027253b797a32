/*
 * Runs the board package installer against a scripted CLI and checks what the job is told, which
 * commands ran and what became of the downloads folder. A run sends the core list first; if the
 * package is missing, it updates the index in up to three tries and installs in up to eight. What
 * follows a failed install depends on its cause: a stall or a broken archive retries at once, any
 * other failure pauses first. A test writes the scenario, calls ensure(), then compares the
 * collected lines and the logged commands. Timing checks set a long pause and require the run to
 * end well before it.
 */
#include "toolchain/core_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/defer.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/fake_cli.h"
#include "support/temp_dir.h"
#include "support/test_console.h"
#include "support/test_layout.h"
#include "toolchain/toolchain.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using tw::Context;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using Command = std::vector<std::string>;

// The expected texts are written out here and not taken from the product, so a change of wording
// there fails a test.
const std::string kFirst =
    "First time for esp32:esp32: downloading the board package. For ESP32 this can be more than "
    "1 GB, so it can take a while. It happens only once.";
const std::string kBoardListError =
    "Could not get the board list. Check your internet and press Compile & Flash again.";
const std::string kStopped =
    "The board package download took too long or was stopped. Press Compile & Flash again; it "
    "continues from where it stopped.";
const std::string kBroken =
    "A downloaded file was broken. Deleting the half-finished downloads and downloading "
    "again\xE2\x80\xA6";

// next is the try that follows the pause, so the first failure gives "try 2 of 8". The 5 seconds
// are fixed text: tests that set a pause of 50 ms or 60 s expect the same words.
std::string pauseLine(int next) {
  return "The install stopped (maybe the internet dropped). Trying again in 5 seconds (try " +
         std::to_string(next) + " of 8)\xE2\x80\xA6";
}

// These are the arguments left once commands() has taken off the leading --config-file pair.
const Command kList{"core", "list", "--format", "json"};
const Command kUpdate{"core", "update-index"};
const Command kInstall{"core", "install", "esp32:esp32"};

// A data folder with the fake CLI in bin, IDE reuse off, short stall and pause limits, and the
// job's lines collected.
class CoreInstall : public ::testing::Test {
 protected:
  // Values inherited from the shell are removed first, so that the processes started by the tests
  // do not see them. The timings used here are short enough for tests that go through several
  // tries; a test that needs others calls useTimings() again.
  CoreInstall() {
    ::unsetenv("FAKE_CLI_SCENARIO");
    ::unsetenv("FAKE_CLI_LOG");
    fake_ = twtest::installFakeCli(data_.path());
    layout_ = twtest::layoutIn(data_.path(), fake_.exe);
    useTimings(300ms, 50ms);
    fs::create_directories(downloads());
    // A marker for the downloads folder: it must survive stalls and plain failures and be gone
    // after a broken archive.
    twtest::writeFile(downloads() / "half.tar.bz2.part", "half");
  }

  // A toolchain on layout_ whose board package installer has this stall limit and pause.
  void useTimings(std::chrono::nanoseconds stall, std::chrono::nanoseconds retry) {
    // The limits are given at construction, so changing them takes a new toolchain. The old one is
    // destroyed before its successor is built.
    toolchain_.reset();
    toolchain_.emplace(layout_, console_.console(), tw::platform::realEnv(),
                       tw::Toolchain::Options{.cli = {}, .core = {stall, retry}});
  }

  fs::path downloads() const { return data_ / "downloads"; }

  void scenario(const std::string& text) { twtest::writeScenario(fake_.scenario, text); }

  // The board name has more parts than the package: the commands and messages expected below use
  // only its first two, esp32:esp32. The callback locks because some tests read the lines from a
  // second thread while the install is still running.
  tw::Status ensure(const Context::Ptr& ctx = Context::background()) {
    return toolchain_->core().ensure(ctx, "esp32:esp32:esp32:PartitionScheme=huge_app",
                                     [this](std::string_view line) {
                                       std::lock_guard lock(mu_);
                                       lines_.emplace_back(line);
                                     });
  }

  Lines lines() {
    // Returns a copy made under the lock, so a caller can compare it while further lines arrive.
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The commands the fake was given, each checked for the own configuration file first.
  std::vector<Command> commands() {
    std::vector<Command> out;
    for (auto call : twtest::readCallLog(fake_.log)) {
      EXPECT_GE(call.size(), 2u);
      // EXPECT_GE records the failure but goes on, so a short call is skipped here before its
      // missing arguments are read.
      if (call.size() < 2) continue;
      EXPECT_EQ(call[0], "--config-file");
      EXPECT_EQ(call[1], layout_.cliConfig);
      out.emplace_back(call.begin() + 2, call.end());
    }
    return out;
  }

  twtest::TempDir data_;
  twtest::FakeCli fake_;
  tw::Layout layout_;
  twtest::TestConsole console_;
  // Declared after the data folder, the layout and the console it is built from, so it is
  // destroyed before them.
  std::optional<tw::Toolchain> toolchain_;
  std::mutex mu_;
  Lines lines_;
};

// Spells out repeated runs in order: {{kList, 1}, {kUpdate, 3}} becomes one list followed by three
// updates.
std::vector<Command> commandList(std::initializer_list<std::pair<Command, int>> runs) {
  std::vector<Command> out;
  for (const auto& [cmd, times] : runs)
    for (int i = 0; i < times; ++i) out.push_back(cmd);
  return out;
}

}  // namespace

TEST(BrokenArchive, FindsTheWordsInAnyCase) {
  const std::pair<Lines, bool> cases[] = {
      {{}, false},
      {{"Downloading esp32:esp32@3.0.7", "connection reset by peer"}, false},
      {{"ok", "Checksum mismatch for esp32-3.0.7.zip"}, true},
      {{"archive SIZE DIFFERS from index"}, true},
      {{"Integrity check failed"}, true},
      {{"data is CORRUPTED"}, true},
      {{"size  differs"}, false},  // the words as one phrase
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(tw::brokenArchive(lines), want);
}

TEST(StallMessage, GivesTheWholeSecondsOfTheLimitAndTheNextTry) {
  EXPECT_EQ(tw::stallMessage(60s, 2),
            "The download stopped moving for 60 seconds. Restarting it (try 2 of 8). It normally "
            "continues from where it stopped.");
  // The seconds are cut, not rounded: 1900 ms reads as 1.
  EXPECT_EQ(tw::stallMessage(1900ms, 8),
            "The download stopped moving for 1 seconds. Restarting it (try 8 of 8). It normally "
            "continues from where it stopped.");
}

TEST_F(CoreInstall, UsesTheIDEsPackageWithoutRunningTheCLI) {
  twtest::TempDir ide;
  twtest::writeFile(ide / "packages/esp32/hardware/esp32/3.0.7/platform.txt", "name=ESP32\n");
  layout_.ideDir = ide.str();
  // The constructor built the toolchain before ideDir was set, so it is built again with the same
  // limits.
  useTimings(300ms, 50ms);

  ASSERT_TRUE(ensure());
  EXPECT_THAT(lines(), ElementsAre("Using the esp32:esp32 board package that Arduino IDE already "
                                   "installed on this PC. No download needed."));
  // Not even the core list is asked for: the IDE's copy is looked for first.
  EXPECT_TRUE(commands().empty());
}

TEST_F(CoreInstall, TheCoreListDecidesWhetherToInstall) {
  // What counts is the quoted id on standard output, whatever the exit status. The closing quote
  // matters: "esp32:esp32s3" begins with the same letters, yet it must not pass for esp32:esp32.
  const std::pair<const char*, bool> cases[] = {
      {"out [{\"id\":\"esp32:esp32\",\"installed\":\"3.0.7\"}]", true},
      {"out [{\"id\": \"arduino:avr\"}, {\"id\": \"esp32:esp32\"}]\nexit 1", true},  // partial
      {"out [{\"id\":\"esp32:esp32s3\"}]", false},
      {"out esp32:esp32", false},      // not in quotes
      {"err \"esp32:esp32\"", false},  // standard error does not count
      {"exit 2", false},
  };
  for (const auto& [list, installed] : cases) {
    // The log and the count file beside it go, so that each case starts fresh and commands() shows
    // its calls alone.
    fs::remove(fake_.log);
    fs::remove(fs::path(fake_.log.string() + ".count"));
    lines_.clear();
    scenario(std::string("rule core list\n") + list + "\n");
    // ensure() succeeds in both kinds of case, so the difference lies in the lines and commands:
    // an installed package is silent and costs one command.
    ASSERT_TRUE(ensure()) << list;
    if (installed) {
      EXPECT_TRUE(lines().empty()) << list;
      EXPECT_THAT(commands(), ElementsAre(kList)) << list;
    } else {
      EXPECT_THAT(lines(), ElementsAre(kFirst)) << list;
      EXPECT_THAT(commands(), ElementsAre(kList, kUpdate, kInstall)) << list;
    }
  }
}

TEST_F(CoreInstall, ThreeFailedIndexUpdatesGiveTheBoardListError) {
  scenario("rule core update-index\nout Downloading index: package_index.tar.bz2\nexit 1\n");
  auto s = ensure();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kBoardListError);
  const std::string index = "Downloading index: package_index.tar.bz2";
  // The output of each failed update reaches the job, with no pause line between the tries, and no
  // install is started.
  EXPECT_THAT(lines(), ElementsAre(kFirst, index, index, index));
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 3}})));
}

TEST_F(CoreInstall, AnIndexUpdateThatWorksOnTheSecondTryGoesOnToInstall) {
  // "try 1" ties the failing rule to the first update. The second matches no rule, and the fake
  // lets it succeed without output, so only the install adds a line.
  scenario("rule core update-index\ntry 1\nexit 1\nrule core install *\nout installed\n");
  ASSERT_TRUE(ensure());
  EXPECT_THAT(lines(), ElementsAre(kFirst, "installed"));
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 2}, {kInstall, 1}})));
}

TEST_F(CoreInstall, AnEndedContextSendsOnlyTheFirstLine) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto s = ensure(ctx);
  ASSERT_FALSE(s);
  // The first line goes out before the context stops anything. An end this early is reported as
  // the board list error; kStopped is for an end during the install itself.
  EXPECT_EQ(s.error().text(), kBoardListError);
  EXPECT_THAT(lines(), ElementsAre(kFirst));
  EXPECT_TRUE(commands().empty()) << "nothing starts once the context has ended";
}

// The stall message carries the whole seconds of the limit in effect, so with a 1 s limit it
// says 1 where the product's 60 s limit says 60 (see StallMessage above). A pause before the
// next try would take the 30 s retry delay set here.
TEST_F(CoreInstall, AStalledTryRestartsAtOnceWithTheStallMessage) {
  useTimings(1s, 30s);
  // The progress step sends 34.50 MiB in three equal parts, hence 11.50, 23.00 and 34.50 in the
  // lines below. The last line before the hang speaks of a checksum, yet the try must count as a
  // stall and not as a broken archive: no kBroken line, and the downloads stay.
  scenario(R"(rule core install *
try 1
  out Downloading packages
  progress esp32:esptool_py@4.6 34.50 MiB 3 10
  out checksum of the last part pending
  hang
rule core install *
  out Platform esp32:esp32@3.0.7 installed
)");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ensure());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "no pause after a stall";
  EXPECT_THAT(lines(), ElementsAre(kFirst, "Downloading packages",
                                   "esp32:esptool_py@4.6 11.50 MiB / 34.50 MiB 33.33% 00m00s",
                                   "esp32:esptool_py@4.6 23.00 MiB / 34.50 MiB 66.67% 00m00s",
                                   "esp32:esptool_py@4.6 34.50 MiB / 34.50 MiB 100.00% 00m00s",
                                   "checksum of the last part pending", tw::stallMessage(1s, 2),
                                   "Platform esp32:esp32@3.0.7 installed"));
  // Written out in full because the list above builds its expected line with the same function
  // that the installer's text is compared to.
  EXPECT_EQ(tw::stallMessage(1s, 2),
            "The download stopped moving for 1 seconds. Restarting it (try 2 of 8). It normally "
            "continues from where it stopped.");
  EXPECT_TRUE(fs::exists(downloads() / "half.tar.bz2.part")) << "a stall keeps the downloads";
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 1}, {kInstall, 2}})));
}

// A helper of the install that leaves its process group and keeps printing the same line (no
// activity) must not keep the stalled try from ending: it ends with the stall limit, and the
// next try runs.
TEST_F(CoreInstall, AnEscapedChattyHelperDoesNotHoldAStalledTryOpen) {
  useTimings(1s, 30s);
  scenario(R"(rule core install *
try 1
  out Downloading packages
  escape 30
  hang
rule core install *
  out Platform esp32:esp32@3.0.7 installed
)");
  // Set up before the install starts, so the helpers are killed even when a failed ASSERT leaves
  // the test early.
  tw::Defer killHelpers([&] {  // each leads a session, and so a group, of its own
    for (pid_t pid : twtest::readSpawnedPids(fake_.log)) ::kill(-pid, SIGKILL);
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ensure());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s)
      << "the try must not wait for the helper's 30 s of output";
  Lines got = lines();
  // An ASSERT, because the lines below index into the list. How often the helper's line arrives is
  // left open, so the start and the end of the output are checked separately.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[1], "Downloading packages");
  EXPECT_EQ(got[2], "escaped helper");
  EXPECT_THAT(std::vector<std::string>(got.end() - 2, got.end()),
              ElementsAre(tw::stallMessage(1s, 2), "Platform esp32:esp32@3.0.7 installed"));
  EXPECT_EQ(twtest::readSpawnedPids(fake_.log).size(), 1u);
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 1}, {kInstall, 2}})));
}

TEST_F(CoreInstall, ABrokenArchiveClearsTheDownloadsAndRetriesAtOnce) {
  // With a 30 s pause, a retry that waited could not meet the 20 s bound below.
  useTimings(300ms, 30s);
  scenario(R"(rule core install *
try 1
  out Downloading esp32-3.0.7.zip
  err Error: archive CORRUPT
  exit 1
rule core install *
  out Platform esp32:esp32@3.0.7 installed
)");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ensure());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "no pause after a broken archive";
  // The telling word came on standard error and in capitals, and both the output and the reason
  // for the retry reach the job.
  EXPECT_THAT(lines(), ElementsAre(kFirst, "Downloading esp32-3.0.7.zip", "Error: archive CORRUPT",
                                   kBroken, "Platform esp32:esp32@3.0.7 installed"));
  // The folder itself is removed, not just the marker file in it.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 1}, {kInstall, 2}})));
}

TEST_F(CoreInstall, EightPlainFailuresPauseSevenTimesThenGiveUp) {
  scenario("rule core install *\nout connection reset\nexit 1\n");
  auto s = ensure();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Could not install the board package esp32:esp32. Check your internet and press "
            "Compile & Flash again; finished downloads are kept.");
  // One first line, eight outputs and seven pauses make 16 lines. The last is the eighth output:
  // no pause is announced when no try follows, so the line before it names try 8.
  Lines want{kFirst};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    want.push_back("connection reset");
    if (attempt < 8) want.push_back(pauseLine(attempt + 1));
  }
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(want[want.size() - 2], pauseLine(8));
  EXPECT_TRUE(fs::exists(downloads() / "half.tar.bz2.part"));
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 1}, {kInstall, 8}})));
}

TEST_F(CoreInstall, AContextEndingDuringAPauseEndsItAtOnce) {
  useTimings(300ms, 60s);
  scenario("rule core install *\nout connection reset\nexit 1\n");
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // Once the pause has begun, end the job's context.
    while (lines().size() < 3) std::this_thread::sleep_for(5ms);
    // The pause line is sent before the wait begins, so this gives the installer time to be inside
    // it when the cancel comes.
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto s = ensure(ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the 60 s pause was cut short";
  EXPECT_THAT(lines(), ElementsAre(kFirst, "connection reset", pauseLine(2)));
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 1}, {kInstall, 1}})));
}

TEST_F(CoreInstall, AContextEndingDuringATryStopsWithoutAMessage) {
  scenario("rule core install *\nout Downloading packages\nhang\n");
  // Both limits lie far beyond the test's normal length, so neither a stall nor a pause can end
  // the try before the cancel does.
  useTimings(60s, 60s);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    while (lines().size() < 2) std::this_thread::sleep_for(5ms);
    // The second line is the CLI's own output, so the install is known to be running, with only
    // its hang left to do.
    ctx->cancel();
  });
  auto s = ensure(ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kStopped);
  // A try ended by the context must not look like a stall or a failure: no restart or pause line
  // follows, and the log shows no second install.
  EXPECT_THAT(lines(), ElementsAre(kFirst, "Downloading packages"));
  EXPECT_THAT(commands(), ElementsAreArray(commandList({{kList, 1}, {kUpdate, 1}, {kInstall, 1}})));
}
