// A console for tests: its bytes are kept in the order written, at once on the printing thread,
// under a lock of its own (a job prints from several threads). The clock is the real Env's
// unless the test brings an Env of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "console/console.h"
#include "platform/env.h"

namespace twtest {

class TestConsole {
 public:
  explicit TestConsole(tw::platform::Env& env = tw::platform::realEnv())
      : console_(
            [this](std::string bytes, tw::ConsoleWriter::Kind) {
              std::lock_guard lock(mu_);
              text_ += bytes;
              return true;
            },
            env) {}
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  tw::Console& console() { return console_; }
  // Everything written so far.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  tw::Console console_;
};

}  // namespace twtest
