// The two waits the program's own objects are built with: how long a client may take to send a
// request header (the server's), and how long the stop sequence gives the jobs it cancelled
// before the process ends. The defaults are the product's; the end-to-end tests shorten them
// through the environment so that they need not sit out the real times.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tw {

struct Timings {
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds stopGrace{std::chrono::milliseconds(1500)};
};

// The defaults, each replaced by TARNWICK_TEST_HEADER_TIMEOUT_MS or TARNWICK_TEST_STOP_GRACE_MS
// when that holds a whole number of milliseconds from 1 to 600000 (decimal digits only); any
// other value is ignored. env gives a variable's value, empty when unset.
Timings timingsFromEnv(const std::function<std::string(const char*)>& env);

}  // namespace tw
