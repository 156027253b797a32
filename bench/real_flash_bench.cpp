// A real compile and upload of the test page's sketch through the program, against the same
// arduino-builder and avrdude commands run directly, in one run, into one simulated Uno.
//
// Each round compiles into a fresh build folder, as every job does (each job's sketch folder is
// new, and the stand-in CLI keeps one build folder per sketch folder), and uploads with avrdude
// -q -q. Rounds alternate between the two ways, so that a change in the machine's load hits both;
// the figure is the median of the program's time over the median of the direct time. The
// program's part is everything but the tools: the HTTP request, the job's stages, the stand-in
// CLI's shell (three calls: core list, compile, upload), reading and relaying the output.
//
// Usage: real_flash_bench [rounds]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/version.h"
#include "support/app_process.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/page_sketch.h"
#include "support/sim_board.h"
#include "support/temp_dir.h"

#include "median.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a command to its end; false unless it exits 0.
bool run(const std::string& exe, const std::vector<std::string>& args,
         const twtest::AppProcess::Env& env = {}) {
  twtest::AppProcess p(exe, args, env);
  auto status = p.waitExit(120s);
  if (status != 0) std::fprintf(stderr, "%s failed:\n%s\n", exe.c_str(), p.output().c_str());
  return status == 0;
}

// The commands the stand-in CLI runs (tests/real/real_cli.sh.in), run directly.
double direct(const fs::path& work, int round, const std::string& sketch, const std::string& port) {
  const std::string name = "Direct" + std::to_string(round);
  fs::path dir = work / name, build = work / ("build-" + name), tools = work / "no-tools";
  fs::create_directories(dir);
  fs::create_directories(build);
  fs::create_directories(tools);
  twtest::writeFile(dir / (name + ".ino"), sketch);
  auto start = Clock::now();
  bool ok = run("/usr/bin/arduino-builder",
                {"-compile", "-hardware", "/usr/share/arduino/hardware", "-tools", tools.string(),
                 "-fqbn", "arduino:avr:uno", "-prefs",
                 "compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__", "-prefs",
                 "tools.ctags.path=/usr/bin", "-prefs", "tools.ctags.cmd.path={path}/arduino-ctags",
                 "-prefs",
                 "tools.ctags.pattern=\"{cmd.path}\" -u --language-force=c++ -f - --c++-kinds=svpf "
                 "--fields=KSTtzns --line-directives \"{source_file}\"",
                 "-build-path", build.string(), (dir / (name + ".ino")).string()}) &&
            run("/usr/bin/avrdude",
                {"-C/etc/avrdude.conf", "-q", "-q", "-patmega328p", "-carduino", "-P", port,
                 "-b115200", "-D", "-Uflash:w:" + (build / (name + ".ino.hex")).string() + ":i"},
                {{"LD_PRELOAD", TW_AVR_SHIM}});
  if (!ok) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double throughProgram(const std::string& sketch, const std::string& port) {
  std::string body = R"({"fqbn":"arduino:avr:uno","code":)" +
                     boost::json::serialize(boost::json::value(sketch)) + R"(,"port":")" + port +
                     "\"}";
  std::string req =
      "POST /flash HTTP/1.1\r\nHost: " + twtest::kServiceHost +
      "\r\nOrigin: " + twtest::kServiceOrigin + "\r\n" + tw::kMarkerHeader + ": " + tw::kMarker +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  auto start = Clock::now();
  auto r = twtest::rawRequest(twtest::kServicePort, req, 120s);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.body.find(R"({"ok":true,"t":"done","uploaded":true})") == std::string::npos) {
    std::fprintf(stderr, "the job failed:\n%s\n", r.body.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  twtest::TempDir tmp;
  twtest::SimBoard board;
  auto app = twtest::startOnRealCli(tmp / "data", {board.port()}, tmp / "real-cli");
  if (!app.waitForOutput("  Running at http://127.0.0.1:47210\n") ||
      !twtest::waitForPort(twtest::kServicePort)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
    return 1;
  }
  const std::string sketch = twtest::pageSketch();
  // One of each first, unmeasured: the page cache holds the compiler and the core's sources.
  direct(tmp.path(), 0, sketch, board.port());
  throughProgram(sketch, board.port());

  std::vector<double> d, p;
  std::printf("%-6s %10s %10s\n", "round", "direct s", "program s");
  for (int i = 1; i <= rounds; ++i) {
    d.push_back(direct(tmp.path(), i, sketch, board.port()));
    p.push_back(throughProgram(sketch, board.port()));
    std::printf("%-6d %10.3f %10.3f\n", i, d.back(), p.back());
  }
  // The median of each round's difference as well: the two runs of a round are close in time, so
  // a slow spell of the machine weighs less there than in the two medians.
  std::vector<double> diff;
  for (std::size_t i = 0; i < d.size(); ++i) diff.push_back(p[i] - d[i]);
  double md = median(d), mp = median(p), mdiff = median(diff);
  std::printf("median: direct %.3f s, through the program %.3f s\n", md, mp);
  std::printf("program overhead: %.3f s, %.1f%% of the tools' own time (target: at most 5%%)\n",
              mp - md, 100.0 * (mp - md) / md);
  std::printf("median of the rounds' differences: %.3f s, %.1f%%\n", mdiff, 100.0 * mdiff / md);
  return 0;
}
