// Four simulated Unos flashed with the test page's sketch: one POST /flash-many for all four
// against four POST /flash jobs one after another, through the program with the real toolchain
// (the stand-in CLI of tests/real: arduino-builder and avrdude).
//
// Rounds alternate between the two ways, so that a change in the machine's load hits both; the
// figure is the median time of one /flash-many over the median time of the four single jobs.
// One job over many boards compiles once and uploads to all of them at the same time, so the
// ratio tends to one compile and one upload over four of each. Aim: at most 0.4.
//
// Usage: flash_many_bench [rounds]   (default 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/version.h"
#include "support/app_process.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/page_sketch.h"
#include "support/sim_board.h"
#include "support/streamed_job.h"
#include "support/temp_dir.h"

#include "median.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using twtest::jsonString;

namespace {

constexpr int kBoards = 4;

// Posts one job and waits for its end; exits unless every board was flashed.
void job(const std::string& path, const std::string& body) {
  auto r = twtest::rawRequest(twtest::kServicePort, twtest::jsonPost(path, body), 300s);
  if (r.body.find(R"({"ok":true,"t":"done","uploaded":true})") == std::string::npos) {
    std::fprintf(stderr, "%s failed:\n%s\n", path.c_str(), r.body.c_str());
    std::exit(1);
  }
}

double many(const std::string& sketch, const std::vector<std::string>& ports) {
  std::string list;
  for (const auto& p : ports) {
    if (!list.empty()) list += ',';
    list += jsonString(p);
  }
  const std::string body =
      R"({"fqbn":"arduino:avr:uno","code":)" + jsonString(sketch) + R"(,"ports":[)" + list + "]}";
  auto start = Clock::now();
  job("/flash-many", body);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double oneByOne(const std::string& sketch, const std::vector<std::string>& ports) {
  auto start = Clock::now();
  for (const auto& p : ports)
    job("/flash", R"({"fqbn":"arduino:avr:uno","code":)" + jsonString(sketch) + R"(,"port":)" +
                      jsonString(p) + "}");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  twtest::TempDir tmp;
  std::vector<std::unique_ptr<twtest::SimBoard>> boards;
  std::vector<std::string> ports;
  for (int i = 0; i < kBoards; ++i) {
    boards.push_back(std::make_unique<twtest::SimBoard>());
    ports.push_back(boards.back()->port());
  }
  auto app = twtest::startOnRealCli(tmp / "data", ports, tmp / "real-cli");
  if (!app.waitForOutput("  Running at http://127.0.0.1:47210\n") ||
      !twtest::waitForPort(twtest::kServicePort)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
    return 1;
  }
  const std::string sketch = twtest::pageSketch();
  // One of each first, unmeasured: the page cache holds the compiler and the core's sources.
  many(sketch, ports);
  oneByOne(sketch, ports);

  std::vector<double> m, s;
  std::printf("%-6s %14s %14s\n", "round", "flash-many s", "4 x flash s");
  for (int i = 1; i <= rounds; ++i) {
    m.push_back(many(sketch, ports));
    s.push_back(oneByOne(sketch, ports));
    std::printf("%-6d %14.3f %14.3f\n", i, m.back(), s.back());
  }
  double mm = median(m), ms = median(s);
  std::printf("median: one /flash-many %.3f s, %d /flash one after another %.3f s\n", mm, kBoards,
              ms);
  std::printf("time ratio: %.3f (target: at most 0.4)\n", mm / ms);
  return 0;
}
