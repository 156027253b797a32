// The time GET /ports adds to the Arduino CLI's own board list, once the CLI is installed.
//
// The baseline is the fake CLI's board list run directly through the process layer; the figure is
// the ports handler (installation check, the same run, parsing, the JSON answer) against it. Both
// are the median of many runs, with a board list shaped like the real CLI's that takes a given
// time.
//
// Usage: ports_bench [runs] [CLI time in ms]   (default: 200 runs, 20 ms)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/env.h"
#include "platform/process.h"
#include "ports/ports.h"
#include "support/fake_cli.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"
#include "support/test_console.h"
#include "toolchain/cli_args.h"
#include "toolchain/toolchain.h"

#include "median.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int cliMs = argc > 2 ? std::atoi(argv[2]) : 20;

  twtest::TempDir data;
  twtest::FakeCli fake = twtest::installFakeCli(data.path());
  tw::Layout p;
  p.dataDir = data.str();
  p.cliPath = fake.exe.string();
  p.cliConfig = (data / "arduino-cli.yaml").string();
  twtest::TestConsole console;
  tw::Toolchain toolchain(p, console.console(), tw::platform::realEnv(), {});
  const tw::PortsHandler handler(toolchain, console.console(), {});
  // No call log: the benchmark would only measure its growth.
  ::setenv("FAKE_CLI_LOG", "/dev/null", 1);
  twtest::writeScenario(
      fake.scenario,
      "rule board list\n  sleep " + std::to_string(cliMs) +
          "\n  out {\"detected_ports\": [{\"matching_boards\": [{\"name\": \"Arduino Uno\", "
          "\"fqbn\": \"arduino:avr:uno\"}], \"port\": {\"address\": \"/dev/ttyACM0\", \"label\": "
          "\"/dev/ttyACM0\", \"protocol\": \"serial\", \"properties\": {\"pid\": \"0x0043\", "
          "\"vid\": \"0x2341\"}}}]}\n");

  const auto args = tw::cli::withConfig(p.cliConfig, tw::cli::boardList());
  double direct = medianMs(runs, [&] {
    auto r = tw::platform::runCapture(tw::Context::background(), p.cliPath, args,
                                      tw::platform::realEnv());
    if (!r) std::exit(1);
  });
  std::size_t answer = 0;
  double viaRoute = medianMs(runs, [&] {
    twtest::RecordingWriter w;
    tw::http::Request r;
    r.ctx = tw::Context::background();
    handler(w, r);
    answer = w.body.size();
  });

  std::printf("%-34s %10s\n", ("median of " + std::to_string(runs) + " runs").c_str(), "ms");
  std::printf("%-34s %10.2f\n", "board list run directly", direct);
  std::printf("%-34s %10.2f\n",
              ("PortsHandler (answer of " + std::to_string(answer) + " bytes)").c_str(), viaRoute);
  std::printf("PortsHandler / direct run: %.3f (adds %.2f ms)\n", viaRoute / direct,
              viaRoute - direct);
  return 0;
}
