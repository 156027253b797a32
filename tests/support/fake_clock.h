// An Env whose steady clock the test moves by hand; every other call goes to the real system.
// The clock starts far from the zero time, as a real monotonic clock does. Read and moved from
// the test's thread.
#pragma once

#include <chrono>

#include "platform/env.h"

namespace twtest {

class FakeClock : public tw::platform::EnvWrapper {
 public:
  FakeClock() : EnvWrapper(tw::platform::realEnv()) {}

  std::chrono::steady_clock::time_point now() override { return time; }

  std::chrono::steady_clock::time_point time =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
};

}  // namespace twtest
