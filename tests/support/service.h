// The program's fixed service address as the tests and benchmarks reach it, all from the one
// port constant the program itself listens on.
#pragma once

#include <string>

#include "base/version.h"

namespace twtest {

inline constexpr int kServicePort = tw::kServicePort;
// The two Host values the guard admits: "127.0.0.1:<port>" and "localhost:<port>".
inline const std::string kServiceHost = "127.0.0.1:" + std::to_string(kServicePort);
inline const std::string kServiceNameHost = "localhost:" + std::to_string(kServicePort);
// The program's own two origins.
inline const std::string kServiceOrigin = "http://" + kServiceHost;
inline const std::string kServiceNameOrigin = "http://" + kServiceNameHost;

}  // namespace twtest
