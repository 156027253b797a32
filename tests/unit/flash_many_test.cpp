#include "flash/flash_many.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "flash/job_parts.h"
#include "support/fake_clock.h"
#include "support/recording_writer.h"
#include "support/test_console.h"

using tw::flash::JobStream;
using tw::flash::PortRelay;
using namespace std::chrono_literals;

namespace {}  // namespace

TEST(PortRelay, MarksEachPortsLinesAndThinsProgressPerPortHandingOverAReadAtATime) {
  twtest::RecordingWriter w;
  twtest::FakeClock clock;
  twtest::TestConsole console{clock};
  JobStream stream(w, console.console(), clock);
  PortRelay a(stream, "COM3", clock), b(stream, "/dev/ttyUSB0", clock);
  const tw::LineBatchFn ra = a.lineBatchFn(), rb = b.lineBatchFn();
  // One pipe read of an uploader: its lines, then the read's end.
  auto read = [](const tw::LineBatchFn& relay, std::vector<std::string> lines) {
    for (const auto& line : lines) relay.line(line);
    relay.end();
  };
  const std::string bar = "Writing 1 KiB / 10 KiB ";

  read(ra, {"avrdude: AVR device initialized", bar + "10.00%"});
  read(rb, {bar + "10.00%"});  // the same item on another port: not held back by the first
  clock.time += 300ms;
  read(ra, {bar + "20.00%"});  // held back: 300 ms after this port's last one; nothing is sent
  read(rb, {"say \"hi\""});
  clock.time += 400ms;
  read(ra, {bar + "30.00%",     // 700 ms: sent
            bar + "30.00%"});   // a repeat of the port's last line is dropped
  read(rb, {bar + "100.00%"});  // a final line goes out within the hold

  // One write per read that let something through, each read's events together.
  EXPECT_EQ(
      w.lines(),
      (std::vector<std::string>{
          R"({"m":"avrdude: AVR device initialized","port":"COM3","t":"log"})"
          "\n"
          R"({"k":"Writing","m":"Writing 1 KiB / 10 KiB 10.00%","port":"COM3","t":"progress"})"
          "\n",
          R"({"k":"Writing","m":"Writing 1 KiB / 10 KiB 10.00%","port":"/dev/ttyUSB0","t":"progress"})"
          "\n",
          R"({"m":"say \"hi\"","port":"/dev/ttyUSB0","t":"log"})"
          "\n",
          R"({"k":"Writing","m":"Writing 1 KiB / 10 KiB 30.00%","port":"COM3","t":"progress"})"
          "\n",
          R"({"k":"Writing","m":"Writing 1 KiB / 10 KiB 100.00%","port":"/dev/ttyUSB0","t":"progress"})"
          "\n"}));
  // The uploaders' lines stay off the console: eight of them at once would be unreadable there.
  EXPECT_EQ(console.text(), "");
}
