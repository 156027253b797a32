// The flash job in-process, with the fake Arduino CLI and an Env whose starts fail the way a
// system out of threads or processes does.
#include "flash/flash_job.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "flash/job_parts.h"
#include "flash/job_slot.h"
#include "monitor/port_owner.h"
#include "platform/env.h"
#include "support/fake_cli.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"
#include "support/test_console.h"
#include "support/test_layout.h"
#include "toolchain/toolchain.h"

using tw::Context;
using tw::platform::ChildProcess;
using tw::platform::Env;
using tw::platform::EnvWrapper;
namespace fs = std::filesystem;

namespace {

const std::string kCoreInstalled =
    "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n";
const std::string kCoreMissing = "rule core list\n  out {}\n";
const std::string kCompileOnly =
    R"({"code":"void setup(){}","fqbn":"arduino:avr:uno","upload":false})";

// What std::thread throws when the system has no thread to spare, as the Env passes it on.
[[noreturn]] void noThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "could not start a thread");
}

// As the done event writes it ("&" as \u0026).
const std::string kNoThread =
    "The job stopped on a system error (could not start a thread: Resource temporarily "
    "unavailable); close some programs and press Compile \\u0026 Flash again.";

// A data folder with the fake CLI in bin and IDE reuse off.
class FlashJob : public ::testing::Test {
 protected:
  FlashJob() {
    fake_ = twtest::installFakeCli(data_.path());
    layout_ = twtest::layoutIn(data_.path(), fake_.exe);
  }

  // Runs one compile-only job with a toolchain whose commands start through env; returns the
  // body's lines.
  std::vector<std::string> run(Env& env, const std::string& body = kCompileOnly) {
    tw::Toolchain toolchain(layout_, console_.console(), env, {});
    tw::flash::FlashHandler handler(toolchain, slot_, console_.console(), appCtx_, ports_);
    twtest::RecordingWriter w;
    bool busyAtDrain = false;
    w.onDrain = [&] { busyAtDrain = slot_.busy(); };
    tw::http::Request r;
    r.method = "POST";
    r.path = "/flash";
    r.body = body;
    r.ctx = Context::withCancel(Context::background());
    handler(w, r);
    r.ctx->cancel();
    EXPECT_EQ(w.code(), 200);
    // The job waits for its done event to be in the socket, and only then ends.
    EXPECT_GE(w.ops.size(), 3u);
    EXPECT_EQ(std::count(w.ops.begin(), w.ops.end(), "drain"), 1);
    EXPECT_EQ(w.ops.back(), "drain");
    EXPECT_TRUE(busyAtDrain) << "the slot was released before the done event was sent";
    std::vector<std::string> lines;
    std::istringstream in(w.body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  twtest::TempDir data_;
  twtest::FakeCli fake_;
  tw::Layout layout_;
  tw::JobSlot slot_;
  tw::serial::PortOwner ports_{tw::platform::realEnv()};
  twtest::TestConsole console_;
  Context::Ptr appCtx_ = Context::background();
};

// The real Env, but startChild throws for a command that holds word.
class ThrowingFor : public EnvWrapper {
 public:
  ThrowingFor(std::string word, std::function<void()> thrower)
      : EnvWrapper(tw::platform::realEnv()), word_(std::move(word)), thrower_(std::move(thrower)) {}
  tw::Result<ChildProcess> startChild(const std::string& exe, const std::vector<std::string>& args,
                                      tw::platform::Output output) override {
    for (const auto& a : args)
      if (a == word_) thrower_();
    return EnvWrapper::startChild(exe, args, output);
  }

 private:
  std::string word_;
  std::function<void()> thrower_;
};

// The real Env, but no thread starts.
class NoThreads : public EnvWrapper {
 public:
  NoThreads() : EnvWrapper(tw::platform::realEnv()) {}
  std::thread startThread(std::function<void()>) override { noThread(); }
};

TEST_F(FlashJob, AThreadOrChildThatCannotStartEndsTheJobWithOneDoneEventNamingIt) {
  struct Case {
    const char* name;
    std::string scenario;
    std::shared_ptr<Env> env;
    std::vector<std::string> before;  // the events before the done event
    std::string error;                // as the done event writes it
  } cases[] = {
      // The board package's index update is the first command with a stall watchdog.
      {"the watchdog's thread",
       kCoreMissing,
       std::make_shared<NoThreads>(),
       {R"({"s":"tools","t":"step"})", R"({"s":"core","t":"step"})",
        R"({"m":"First time for arduino:avr: downloading the board package. For ESP32 this can )"
        R"(be more than 1 GB, so it can take a while. It happens only once.","t":"log"})"},
       kNoThread},
      // A child whose start needs a thread (the output pumps on Windows).
      {"the compiler's child",
       kCoreInstalled,
       std::make_shared<ThrowingFor>("compile", noThread),
       {R"({"s":"tools","t":"step"})", R"({"s":"core","t":"step"})",
        R"({"s":"compile","t":"step"})"},
       kNoThread},
      {"memory for the compiler's child",
       kCoreInstalled,
       std::make_shared<ThrowingFor>("compile", [] { throw std::bad_alloc(); }),
       {R"({"s":"tools","t":"step"})", R"({"s":"core","t":"step"})",
        R"({"s":"compile","t":"step"})"},
       "The job stopped on a system error (out of memory); close some programs and press "
       "Compile \\u0026 Flash again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twtest::writeScenario(fake_.scenario, c.scenario);
    std::vector<std::string> lines;
    try {
      lines = run(*c.env);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the job let out " << e.what();
    }
    std::vector<std::string> want = c.before;
    want.push_back(R"({"error":")" + c.error + R"(","ok":false,"t":"done"})");
    EXPECT_EQ(lines, want);
    EXPECT_FALSE(slot_.busy());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data_ / "sketches") || fs::is_empty(data_ / "sketches", ec))
        << "the scratch folder was left";
  }
}

// The real Env, but a command that holds word cannot start for want of descriptors, as
// ChildProcess::start answers then.
class NoDescriptorsFor : public EnvWrapper {
 public:
  explicit NoDescriptorsFor(std::string word)
      : EnvWrapper(tw::platform::realEnv()), word_(std::move(word)) {}
  tw::Result<ChildProcess> startChild(const std::string& exe, const std::vector<std::string>& args,
                                      tw::platform::Output output) override {
    for (const auto& a : args)
      if (a == word_) return tw::Error(tw::ErrorKind::noResources, "too many open files");
    return EnvWrapper::startChild(exe, args, output);
  }

 private:
  std::string word_;
};

TEST_F(FlashJob, ACLIThatTheSystemWouldNotStartIsNamedAsSuchWhateverTheStage) {
  const std::string kNoFiles =
      "The system would not start the Arduino CLI: too many open files. Close some programs and "
      "press Compile \\u0026 Flash again.";
  const std::string kUpload =
      R"({"code":"void setup(){}","fqbn":"arduino:avr:uno","port":"/dev/ttyUSB0"})";
  struct Case {
    const char* stage;
    std::string scenario;
    std::string body;
    std::string word;  // the command that cannot start
    std::string lastStep;
  } cases[] = {
      // The first call: nothing is said of a download that cannot happen.
      {"core list", kCoreMissing, kCompileOnly, "list", "core"},
      // Not the internet's fault, though the board list's download is the first to need the CLI.
      {"core", kCoreMissing, kCompileOnly, "update-index", "core"},
      {"compile", kCoreInstalled, kCompileOnly, "compile", "compile"},
      {"upload", kCoreInstalled + "rule compile\n", kUpload, "upload", "upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    twtest::writeScenario(fake_.scenario, c.scenario);
    NoDescriptorsFor env(c.word);
    std::vector<std::string> lines = run(env, c.body);
    ASSERT_GE(lines.size(), 2u);
    auto lastStep = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.find(R"("t":"step")") != std::string::npos;
    });
    ASSERT_NE(lastStep, lines.rend());
    EXPECT_EQ(*lastStep, R"({"s":")" + c.lastStep + R"(","t":"step"})");
    EXPECT_EQ(lines.back(), R"({"error":")" + kNoFiles + R"(","ok":false,"t":"done"})");
    if (c.word == "list") {
      EXPECT_EQ(lines.size(), 3u) << "only the two steps before the end";
    }
    EXPECT_FALSE(slot_.busy());
  }
}

// The real Env, but the random source or the sketch file's write fails.
class SketchFaults : public EnvWrapper {
 public:
  SketchFaults(bool noRandom, bool noWrite)
      : EnvWrapper(tw::platform::realEnv()), noRandom_(noRandom), noWrite_(noWrite) {}
  tw::Status randomBytes(unsigned char* buf, std::size_t n) override {
    if (noRandom_) return tw::Error("Function not implemented");
    return EnvWrapper::randomBytes(buf, n);
  }
  tw::Status writeWholeFile(const std::string& path, std::string_view content,
                            unsigned mode) override {
    if (noWrite_ && path.ends_with(".ino")) return tw::Error("No space left on device");
    return EnvWrapper::writeWholeFile(path, content, mode);
  }

 private:
  bool noRandom_, noWrite_;
};

TEST_F(FlashJob, ASketchThatCannotBeSavedEndsTheJobAndLeavesNoScratchFolder) {
  struct Case {
    const char* name;
    bool noRandom, noWrite;
    std::string cause;
  } cases[] = {
      {"no random source", true, false, "Function not implemented"},
      {"disk full", false, true, "No space left on device"},
  };
  twtest::writeScenario(fake_.scenario, kCoreInstalled);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SketchFaults env(c.noRandom, c.noWrite);
    std::vector<std::string> lines = run(env);
    EXPECT_EQ(lines,
              (std::vector<std::string>{R"({"s":"tools","t":"step"})", R"({"s":"core","t":"step"})",
                                        R"({"error":"Could not save the sketch: )" + c.cause +
                                            R"(","ok":false,"t":"done"})"}));
    EXPECT_FALSE(slot_.busy());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data_ / "sketches") || fs::is_empty(data_ / "sketches", ec))
        << "the scratch folder was left";
  }
  // Nothing reached the compiler.
  for (const auto& call : twtest::readCallLog(fake_.log))
    EXPECT_EQ(std::count(call.begin(), call.end(), "compile"), 0);
}

}  // namespace

// The stage mark gives the console's line for a page that goes away: the stage the job is in,
// and nothing at all once the job has ended, whatever stage it ended in.
TEST(StageMark, NamesTheRunningStageAndNothingOnceTheJobHasEnded) {
  tw::flash::StageMark mark;
  EXPECT_EQ(mark.cancelLine(), "Cancelled by the page: nothing was running yet.");
  mark.enter("core");
  EXPECT_EQ(mark.cancelLine(),
            "Cancelled by the page: a board package download that has begun finishes in the "
            "background.");
  mark.enter("compile");
  EXPECT_EQ(mark.cancelLine(), "Cancelled by the page: the compile was stopped.");
  EXPECT_EQ(mark.end(), "compile");
  EXPECT_EQ(mark.cancelLine(), std::nullopt);
  mark.enter("upload");  // a stage entered after the end changes nothing of that
  EXPECT_EQ(mark.cancelLine(), std::nullopt);
}
