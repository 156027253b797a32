/*
 * Drives the Env interface from both ends: a wrapper that hands calls on to another Env, and the
 * real one that talks to the system. A recording Env stands behind the wrapper, logs each call as
 * text and answers with a fixed value or error, so the log proves what went in and the answers
 * prove what came back. The log is compared as one whole list, so the order of calls in a test is
 * part of what it expects. The real Env is instead held against the system's own clock, process id
 * and folders.
 */
#include "platform/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace {

using tw::Error;
using tw::Result;
using tw::Status;
using tw::platform::ChildProcess;
using tw::platform::Env;
using tw::platform::EnvWrapper;
using tw::platform::Output;

// An Env that answers every call with an error (or a time) of its own and writes down the
// arguments it was given, so that a wrapper in front of it shows what it passed on.
class RecordingEnv final : public Env {
 public:
  // One entry per call in order of arrival, the logged arguments joined by spaces. An extra,
  // missing or reordered call makes the final comparison fail.
  std::vector<std::string> calls;

  std::chrono::steady_clock::time_point now() override {
    calls.push_back("now");
    return std::chrono::steady_clock::time_point(std::chrono::seconds(42));
  }
  Result<ChildProcess> startChild(const std::string& exe, const std::vector<std::string>& args,
                                  Output output) override {
    // Only the first argument is logged, and at() throws on an empty list, so a caller must pass
    // at least one.
    calls.push_back("startChild " + exe + " " + args.at(0) + " " +
                    (output == Output::merged ? "merged" : "separate"));
    return Error("no child");
  }
  std::thread startThread(std::function<void()> fn) override {
    calls.push_back("startThread");
    // Runs on the caller's thread before the throw, so a test can see that its own function came
    // through and has no thread to join.
    fn();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread");
  }
  Status makeDirs(const std::string& path, unsigned mode) override {
    // std::to_string writes decimal, so mode 0755 is logged as 493.
    calls.push_back("makeDirs " + path + " " + std::to_string(mode));
    return Error("no dirs");
  }
  Status writeWholeFile(const std::string& path, std::string_view content, unsigned mode) override {
    calls.push_back("writeWholeFile " + path + " " + std::string(content) + " " +
                    std::to_string(mode));
    return Error("no write");
  }
  Status replaceFile(const std::string& from, const std::string& to) override {
    calls.push_back("replaceFile " + from + " " + to);
    return Error("no rename");
  }
  Status httpsGet(const tw::Context::Ptr& ctx, const std::string& url, const std::string& path,
                  std::uint64_t cap, const std::vector<std::string>& certStores) override {
    // The context is logged only as present or null, since a pointer value would differ from run
    // to run. The store list must not be empty because of at(0).
    calls.push_back("httpsGet " + std::string(ctx ? "ctx" : "null") + " " + url + " " + path + " " +
                    std::to_string(cap) + " " + certStores.at(0));
    return Error("no download");
  }
  Status randomBytes(unsigned char* buf, std::size_t n) override {
    calls.push_back("randomBytes " + std::to_string(n));
    // Fills a byte even though the answer is an error: that shows the caller's own buffer was
    // handed on, not a copy. It needs n to be at least 1.
    buf[0] = 7;
    return Error("no random");
  }
  void writeStdout(std::string_view bytes) override {
    calls.push_back("writeStdout " + std::string(bytes));
  }
  Result<tw::platform::SerialHandle, tw::platform::SerialOpenError> openSerial(
      const std::string& port) override {
    calls.push_back("openSerial " + port);
    return tw::platform::SerialOpenError{16, "busy"};
  }
  tw::platform::SystemRoots roots() override {
    calls.push_back("roots");
    return {.proc = "/fixture/proc", .selfPid = 9};
  }
};

TEST(EnvWrapper, PassesEveryCallWithItsArgumentsAndAnswerOn) {
  RecordingEnv target;
  EnvWrapper env(target);
  EXPECT_EQ(&env.target(), &target);

  EXPECT_EQ(env.now().time_since_epoch(), std::chrono::seconds(42));

  auto child = env.startChild("cli", {"compile"}, Output::merged);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().text(), "no child");

  bool ran = false;
  try {
    env.startThread([&ran] { ran = true; });
    ADD_FAILURE() << "the target's throw did not come through";
  } catch (const std::system_error& e) {
    // std::system_error puts the code's message after the given text and a colon; here that is the
    // system's wording for EAGAIN.
    EXPECT_STREQ(e.what(), "no thread: Resource temporarily unavailable");
  }
  EXPECT_TRUE(ran);

  EXPECT_EQ(env.makeDirs("/d", 0755).error().text(), "no dirs");
  EXPECT_EQ(env.writeWholeFile("/f", "body", 0644).error().text(), "no write");
  EXPECT_EQ(env.replaceFile("/a", "/b").error().text(), "no rename");
  EXPECT_EQ(
      env.httpsGet(tw::Context::background(), "https://h/x", "/p", 99, {"/ca"}).error().text(),
      "no download");
  unsigned char byte = 0;
  EXPECT_EQ(env.randomBytes(&byte, 1).error().text(), "no random");
  EXPECT_EQ(byte, 7);
  env.writeStdout("hello\n");
  auto serial = env.openSerial("/dev/ttyUSB0");
  ASSERT_FALSE(serial.ok());
  EXPECT_EQ(serial.error().code, 16);
  EXPECT_EQ(serial.error().text, "busy");
  auto roots = env.roots();
  EXPECT_EQ(roots.proc, "/fixture/proc");
  EXPECT_EQ(roots.selfPid, 9);

  // The modes go through std::to_string here as well, so both sides hold the same decimal text:
  // 493 for 0755 and 420 for 0644.
  EXPECT_EQ(target.calls, (std::vector<std::string>{
                              "now",
                              "startChild cli compile merged",
                              "startThread",
                              "makeDirs /d " + std::to_string(0755),
                              "writeWholeFile /f body " + std::to_string(0644),
                              "replaceFile /a /b",
                              "httpsGet ctx https://h/x /p 99 /ca",
                              "randomBytes 1",
                              "writeStdout hello\n",
                              "openSerial /dev/ttyUSB0",
                              "roots",
                          }));
}

// A wrapper that changes one call leaves the others to the Env behind it.
TEST(EnvWrapper, AnOverriddenCallStaysInFrontAndTheRestGoOn) {
  struct FailingRename : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    Status replaceFile(const std::string&, const std::string&) override {
      return Error("Permission denied");
    }
  };
  RecordingEnv target;
  FailingRename env(target);
  EXPECT_EQ(env.replaceFile("/a", "/b").error().text(), "Permission denied");
  EXPECT_EQ(env.makeDirs("/d", 0700).error().text(), "no dirs");
  // The log starts with makeDirs, so the overridden rename never reached the target.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"makeDirs /d " + std::to_string(0700)}));
}

TEST(RealEnv, IsOneObjectWhoseClockThreadsRandomAndRootsAreTheSystems) {
  Env& env = tw::platform::realEnv();
  EXPECT_EQ(&env, &tw::platform::realEnv());
  // Two direct readings bracket the Env's one. Equal values are allowed because neighbouring
  // readings can fall on the same tick.
  auto before = std::chrono::steady_clock::now();
  auto now = env.now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());

  bool ran = false;
  std::thread t = env.startThread([&ran] { ran = true; });
  // The join must come before ran is read: it orders the thread's write before the read, and
  // destroying a thread still joinable would end the program.
  t.join();
  EXPECT_TRUE(ran);

  unsigned char bytes[32] = {};
  ASSERT_TRUE(env.randomBytes(bytes, sizeof bytes).ok());
  int nonZero = 0;
  for (unsigned char b : bytes) nonZero += b != 0;
  EXPECT_GT(nonZero, 0);  // all 32 zero has odds of 2^-256

  const tw::platform::SystemRoots roots = env.roots();
  EXPECT_EQ(roots.proc, "/proc");
  EXPECT_EQ(roots.sys, "/sys");
  EXPECT_EQ(roots.selfPid, static_cast<long>(::getpid()));
}

}  // namespace
