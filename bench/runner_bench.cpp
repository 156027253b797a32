// The watched command runner's cost per line: one million short lines through runWatched,
// against the same child read by a plain line reader. Prints the ratio and the peak memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "toolchain/runner.h"

namespace {

// One count sizes the scenario that main writes, checks each iteration's result and feeds the
// lines/s counters, so a change here moves all three together.
constexpr long kLines = 1000000;

// Empty until main assigns it, which must happen before the benchmarks run because both of them
// pass it on in every iteration.
std::string gConfig;  // a configuration path for the command line; the fake does not read it
const tw::Runner gRunner(TW_FAKE_CLI, tw::platform::realEnv());

// The resident-set high-water mark in KiB, and its reset (Linux 4.0 and later).
long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The prefix is six characters long, and stol skips the padding and stops at the unit: "VmHWM:
    // 5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// The temporary stream is destroyed at the end of the statement, which flushes the "5" to the
// kernel before the caller goes on.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

void PlainLineReader(benchmark::State& state) {
  // The high-water mark belongs to the whole process, so without this reset a benchmark would
  // report the peak of whatever ran before it.
  resetPeakRSS();
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto child =
        tw::platform::ChildProcess::start(TW_FAKE_CLI, {"--config-file", gConfig, "compile"},
                                          tw::platform::Output::merged, tw::platform::realEnv());
    if (!child) {
      state.SkipWithError(child.error().text().c_str());
      return;
    }
    long lines = 0;
    for (;;) {
      auto r = child->read(buf.data(), buf.size());
      // A failed read leaves the loop just as the end of output does; lines lost that way show up
      // in the count check below.
      if (!r || r->kind == tw::platform::ReadResult::Kind::end) break;
      const char* p = buf.data();
      const char* end = p + r->size;
      // Only newlines are counted, so a line split across two reads counts once. For "ab\ncd\ne"
      // the search hits offsets 2 and 5, then finds nothing from 6, giving 2. When the newline is
      // the last byte, p equals end and the zero-length search ends the loop.
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    (void)child->wait();
    if (lines != kLines) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(lines);
  }
  // The library multiplies this value by the iteration count and divides by the elapsed time: 4
  // iterations in 2 s give 2,000,000 lines/s.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_RSS_KiB"] = static_cast<double>(peakRSSKiB());
}

void RunWatched(benchmark::State& state) {
  resetPeakRSS();
  for (auto _ : state) {
    long lines = 0;
    auto got = gRunner.runWatched(tw::Context::background(), [&](std::string_view) { ++lines; },
                                  gConfig, std::chrono::seconds(60), {"compile"});
    if (!got.status) state.SkipWithError(got.status.error().text().c_str());
    if (lines != kLines) state.SkipWithError("wrong line count");
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_RSS_KiB"] = static_cast<double>(peakRSSKiB());
}

// Real time is used because the child's work would not appear in this process's own CPU time.
BENCHMARK(PlainLineReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(RunWatched)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints as usual and keeps each benchmark's time and counters for the summary.
class Collect : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double seconds = 0;
    double rate = 0;
    double peakKiB = 0;
  };
  std::map<std::string, Figures> got;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs and aggregates such as means are left out, so they cannot overwrite a measured
      // figure.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // function_name lacks the suffixes that options add to the printed name, so main can look up
      // the bare function name. With repetitions, the last one wins.
      Figures& f = got[r.run_name.function_name];
      f.seconds = r.GetAdjustedRealTime() / 1e3;  // the unit is milliseconds
      if (auto it = r.counters.find("lines/s"); it != r.counters.end()) f.rate = it->second;
      if (auto it = r.counters.find("peak_RSS_KiB"); it != r.counters.end()) f.peakKiB = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/tw-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string scenario = std::string(dir) + "/flood.scenario";
  // The temporary closes the file at the end of the statement, so the scenario is complete before
  // any child starts.
  std::ofstream(scenario) << "rule\nflood " << kLines << "\n";
  ::setenv("FAKE_CLI_SCENARIO", scenario.c_str(), 1);
  ::setenv("FAKE_CLI_LOG", (std::string(dir) + "/calls.log").c_str(), 1);
  gConfig = std::string(dir) + "/arduino-cli.yaml";

  benchmark::Initialize(&argc, argv);
  Collect report;
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();

  auto plain = report.got.find("PlainLineReader");
  auto watched = report.got.find("RunWatched");
  // A command-line filter or a failed run can leave either entry out, and a zero time would spoil
  // the division.
  if (plain != report.got.end() && watched != report.got.end() && plain->second.seconds > 0) {
    std::printf("\n%ld lines per run\n", kLines);
    std::printf("time ratio, runWatched / plain line reader: %.2f\n",
                watched->second.seconds / plain->second.seconds);
    std::printf("lines/s: runWatched %.0f, plain line reader %.0f\n", watched->second.rate,
                plain->second.rate);
    std::printf("peak RSS: runWatched %.0f KiB, plain line reader %.0f KiB (ratio %.2f)\n",
                watched->second.peakKiB, plain->second.peakKiB,
                watched->second.peakKiB / plain->second.peakKiB);
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
