#include "flash/job_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/recording_writer.h"
#include "support/test_console.h"

using tw::flash::Event;
using tw::flash::JobStream;
using tw::flash::progressKey;
using namespace std::chrono_literals;

namespace {

class JobStreamTest : public ::testing::Test {
 protected:
  twtest::RecordingWriter w;
  // The clock the test moves by hand, shared by the stream and the console.
  twtest::FakeClock clock;
  twtest::TestConsole console{clock};
};

}  // namespace

TEST(JobEvent, WireFormIsCompactSortedAndEscaped) {
  struct Case {
    const char* name;
    Event event;
    std::string wire;
  };
  const Case cases[] = {
      {"step", Event::step("tools"), "{\"s\":\"tools\",\"t\":\"step\"}\n"},
      {"log", Event::log("Getting the Arduino library list (first time only)\xe2\x80\xa6"),
       "{\"m\":\"Getting the Arduino library list (first time "
       "only)\xe2\x80\xa6\",\"t\":\"log\"}\n"},
      {"progress",
       Event::progress("esp32:esptool_py@4.6", "esp32:esptool_py@4.6 1 MiB / 2 MiB 50.00%"),
       "{\"k\":\"esp32:esptool_py@4.6\",\"m\":\"esp32:esptool_py@4.6 1 MiB / 2 MiB "
       "50.00%\",\"t\":\"progress\"}\n"},
      {"done after upload", Event::done(true), "{\"ok\":true,\"t\":\"done\",\"uploaded\":true}\n"},
      {"done after compiling only", Event::done(false),
       "{\"ok\":true,\"t\":\"done\",\"uploaded\":false}\n"},
      {"failure", Event::failed("The code did not compile. The lines above show why."),
       "{\"error\":\"The code did not compile. The lines above show "
       "why.\",\"ok\":false,\"t\":\"done\"}\n"},
      {"keys in byte order whatever the insertion order",
       Event().text("b", "2").flag("a", true).text("B", "1").text("\xc3\xa9", "e").text("_", "u"),
       "{\"B\":\"1\",\"_\":\"u\",\"a\":true,\"b\":\"2\",\"\xc3\xa9\":\"e\"}\n"},
      {"quote and backslash", Event::log("say \"C:\\x\""),
       "{\"m\":\"say \\\"C:\\\\x\\\"\",\"t\":\"log\"}\n"},
      {"short escapes", Event::log("\b\f\n\r\t"), "{\"m\":\"\\b\\f\\n\\r\\t\",\"t\":\"log\"}\n"},
      {"other control bytes", Event::log(std::string("\x00\x01\x0b\x1b\x1f", 5)),
       "{\"m\":\"\\u0000\\u0001\\u000b\\u001b\\u001f\",\"t\":\"log\"}\n"},
      {"html characters", Event::log("a<b>&c"),
       "{\"m\":\"a\\u003cb\\u003e\\u0026c\",\"t\":\"log\"}\n"},
      {"line and paragraph separators", Event::log("x\xe2\x80\xa8y\xe2\x80\xa9z"),
       "{\"m\":\"x\\u2028y\\u2029z\",\"t\":\"log\"}\n"},
      {"DEL stays raw", Event::log("a\x7f"), "{\"m\":\"a\x7f\",\"t\":\"log\"}\n"},
      {"valid multibyte text stays", Event::log("\xc3\xa9\xf0\x9f\x98\x80"),
       "{\"m\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"t\":\"log\"}\n"},
      {"every bad byte becomes U+FFFD",
       Event::log("a\xff\xe2\x80"
                  "b\xc0\xaf\xed\xa0\x80"),
       "{\"m\":\"a\\ufffd\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\",\"t\":\"log\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.line(), c.wire) << c.name;
}

TEST(ProgressKey, FindsTheItemNameOfDownloadLines) {
  struct Case {
    const char* line;
    const char* key;  // nullptr: not a progress line
  };
  const Case cases[] = {
      {"esp32:esptool_py@4.6 12.50 MiB / 34.50 MiB 36.23% 00m05s", "esp32:esptool_py@4.6"},
      {"esp32:esptool_py@4.6 12.50 MiB / 34.50 MiB 36.23%", "esp32:esptool_py@4.6"},
      {"12.50 MiB / 34.50 MiB 36.23%", nullptr},  // no name in front
      {"   12.50 MiB / 34.50 MiB 36.23%", nullptr},
      {"esp32:esptool_py@4.6 12.50 MiB / 34.50 MiB", nullptr},  // no percent sign
      {"esp32:esptool_py@4.6 12.50 MiB / 34.50 MiB 36.23", nullptr},
      {"name 12.50MB/34.50MB 1%", "name"},             // no spaces, no "i"
      {"name 12.50 KB /34.50 GiB 1.5% tail", "name"},  // different units
      {"name 100 B / 200 B 50%", "name"},              // bytes alone
      {"name 1 TiB / 2 TiB 50%", "name"},
      {"name 1 XB / 2 MiB 50%", nullptr},  // unknown unit prefix
      {"name 1 MiB / 2 MiB50%", nullptr},  // the percentage needs white space before it
      {"  Arduino AVR Boards \t 1 MiB / 2 MiB 3%", "Arduino AVR Boards"},  // trimmed
      {"a 1 MB b 2 MB / 3 MB 4%", "a 1 MB b"},  // the shortest name for which the rest matches
      {"caf\xc3\xa9\xc2\xa0 1 MiB / 2 MiB 3%", "caf\xc3\xa9"},  // Unicode white space trimmed
      {"bad\xff 1 MiB / 2 MiB 3%", "bad\xff"},  // bytes that are not UTF-8 in the name
      // The bar that newer CLI releases draw between the total and the percentage.
      {"SiliconLabs:silabs@3.0.0 18.43 MiB / 574.15 MiB [====>------]   3.21% 03m19s",
       "SiliconLabs:silabs@3.0.0"},
      {"x 1 MiB / 2 MiB [] 50.00%", "x"},
      {"x 1 MiB / 2 MiB\t[=== ===]\t100.00%", "x"},
      {"x 1 MiB / 2 MiB [====] ", nullptr},   // bar without a percentage
      {"x 1 MiB / 2 MiB [====]3%", nullptr},  // bar needs white space after it
      {"x 1 MiB / 2 MiB[====] 3%", nullptr},  // and before it
      {"x 1 MiB / 2 MiB [==== 3%", nullptr},  // unclosed bar
      // A line that the plain form matches keeps its key even where the bar form would match a
      // shorter name.
      {"a 1 MiB / 2 MiB [x] 5% b 1 MiB / 2 MiB 6%", "a 1 MiB / 2 MiB [x] 5% b"},
  };
  for (const auto& c : cases) {
    auto key = progressKey(c.line);
    if (c.key == nullptr)
      EXPECT_FALSE(key) << c.line << " gave key " << key.value_or("");
    else
      EXPECT_EQ(key.value_or("<none>"), c.key) << c.line;
  }
}

TEST_F(JobStreamTest, OpensWithoutWritingAndFlushesEveryEvent) {
  w.headers.set("Content-Type", "text/plain");
  JobStream s(w, console.console(), clock);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.headers.count("Content-Type"), 1u);
  EXPECT_TRUE(w.ops.empty());
  EXPECT_EQ(w.status, 0);  // nothing sent, so the status still goes with the first write

  s.step("tools");
  s.onLine("hello");
  s.fail("boom");
  EXPECT_EQ(w.ops, (std::vector<std::string>{
                       "write {\"s\":\"tools\",\"t\":\"step\"}\n", "flush",
                       "write {\"m\":\"hello\",\"t\":\"log\"}\n", "flush",
                       "write {\"error\":\"boom\",\"ok\":false,\"t\":\"done\"}\n", "flush"}));
  EXPECT_EQ(console.text(), "  > tools\n  x boom\n");
}

TEST_F(JobStreamTest, ALogLineGoesOutAsItsLogEvent) {
  // onLine serialises log events on a path of its own; it must give the same bytes.
  const std::string lines[] = {
      "plain compiler output: /tmp/sketch/x.ino:3:1: error: expected ';'",
      "say \"C:\\x\"",
      "a<b>&c \b\f\r\t",
      std::string("\x00\x01\x0b\x1b\x1f\x7f", 6),
      "x\xe2\x80\xa8y\xe2\x80\xa9z \xc3\xa9\xf0\x9f\x98\x80",
      "a\xff\xe2\x80",
      "",
  };
  JobStream s(w, console.console(), clock);
  std::vector<std::string> want;
  for (const auto& line : lines) {
    s.onLine(line);
    want.push_back(Event::log(line).line());
  }
  EXPECT_EQ(w.lines(), want);
}

TEST_F(JobStreamTest, AGoneClientLosesEventsQuietly) {
  JobStream s(w, console.console(), clock);
  w.failWrites = true;
  s.step("tools");
  s.onLine("line");
  s.fail("x");
  EXPECT_EQ(w.lines().size(), 3u);  // each event still tried once, the job not stopped
  EXPECT_EQ(console.text(), "  > tools\n  x x\n");
}

TEST_F(JobStreamTest, ThinsProgressPerKey) {
  JobStream s(w, console.console(), clock);
  auto at = [&](std::chrono::milliseconds t, const std::string& line) {
    clock.time = std::chrono::steady_clock::time_point{} + 1000h + t;
    s.onLine(line);
  };
  const std::string a = "pkgA 1 MiB / 10 MiB ";
  at(0ms, a + "10.00%");                    // first of its key: sent
  at(300ms, a + "20.00%");                  // same key 300 ms later: held back
  at(699ms, a + "25.00%");                  // still held back
  at(700ms, a + "30.00%");                  // exactly 700 ms after the last sent one: sent
  at(800ms, "compiling...");                // a log line, always sent
  at(900ms, a + "40.00%");                  // the log line does not lift the hold
  at(1000ms, "compiling...");               // repeated log lines are sent each time
  at(1050ms, "pkgB 1 MiB / 2 MiB 50.00%");  // another key: sent at once
  at(1060ms, a + "100.00%");                // the final line goes out within the hold
  at(1070ms, a + "100.00%");                // but not when it repeats the last line sent
  at(5000ms, a + "100.00%");                // a repeat of the last line is dropped even much later
  at(5001ms, "pkgB 1 MiB / 2 MiB 50.00%");  // not equal to the last line, new key: sent

  auto p = [](const std::string& key, const std::string& line) {
    return "{\"k\":\"" + key + "\",\"m\":\"" + line + "\",\"t\":\"progress\"}\n";
  };
  auto log = [](const std::string& line) { return "{\"m\":\"" + line + "\",\"t\":\"log\"}\n"; };
  EXPECT_EQ(w.lines(), (std::vector<std::string>{
                           p("pkgA", a + "10.00%"), p("pkgA", a + "30.00%"), log("compiling..."),
                           log("compiling..."), p("pkgB", "pkgB 1 MiB / 2 MiB 50.00%"),
                           p("pkgA", a + "100.00%"), p("pkgB", "pkgB 1 MiB / 2 MiB 50.00%")}));
}

// A batch of lines gives the client the very events, and the console the very text, that the
// lines one by one give, in one write and one flush per batch; the progress hold still thins
// within a batch and across batches.
TEST_F(JobStreamTest, ABatchSendsTheSameEventsAsOneWriteAndFlush) {
  const std::string a = "pkgA 1 MiB / 10 MiB ";
  const std::vector<std::vector<std::pair<std::chrono::milliseconds, std::string>>> batches = {
      {{0ms, a + "10.00%"}, {100ms, a + "20.00%"}, {150ms, "compiling \"x\""}},
      {{800ms, a + "30.00%"}, {810ms, a + "40.00%"}, {820ms, "linking"}, {830ms, "linking"}},
      {{900ms, "pkgB 1 MiB / 2 MiB 50.00%"}, {910ms, a + "100.00%"}},
      {},
  };
  auto relay = [&](bool batched, twtest::RecordingWriter& out, twtest::TestConsole& con) {
    JobStream s(out, con.console(), clock);
    auto onLines = s.lineBatchFn();
    for (const auto& batch : batches) {
      for (const auto& [t, line] : batch) {
        clock.time = std::chrono::steady_clock::time_point{} + 1000h + t;
        batched ? onLines.line(line) : s.onLine(line);
      }
      if (batched) onLines.end();
    }
    s.step("upload");
  };
  twtest::RecordingWriter one, many;
  twtest::TestConsole oneConsole{clock}, manyConsole{clock};
  relay(false, one, oneConsole);
  relay(true, many, manyConsole);
  EXPECT_EQ(many.body, one.body);
  EXPECT_EQ(manyConsole.text(), oneConsole.text());
  EXPECT_EQ(one.flushes, 8);   // 7 events and the step
  EXPECT_EQ(many.flushes, 4);  // 3 batches with events and the step
  EXPECT_EQ(many.lines().size(), 4u);
  EXPECT_NE(one.body.find("compiling \\\"x\\\""), std::string::npos) << one.body;
}

TEST_F(JobStreamTest, ALogLineBecomesTheLastLineSent) {
  JobStream s(w, console.console(), clock);
  s.onLine("done 1 MiB / 1 MiB 100.00%");
  s.onLine("note");
  clock.time += 10ms;
  // No longer equal to the last line sent ("note"), and a final line: sent again.
  s.onLine("done 1 MiB / 1 MiB 100.00%");
  ASSERT_EQ(w.lines().size(), 3u);
  EXPECT_EQ(w.lines()[2], w.lines()[0]);
}

TEST_F(JobStreamTest, MirrorsProgressAndEndsItBeforeLinesAndSteps) {
  JobStream s(w, console.console(), clock);
  s.step("core");
  s.onLine("pkg 1 MiB / 2 MiB 50.00%");  // sent and shown
  clock.time += 800ms;
  s.onLine("pkg 1.5 MiB / 2 MiB 75.00%");  // sent; the console shows at most one a second
  s.onLine("pkg 1.5 MiB / 2 MiB 75.00%");  // repeat: neither sent nor shown
  s.onLine("Installing...");  // ends the progress line; the log line itself is not printed
  s.onLine("pkg 2 MiB / 2 MiB 100.00%");
  s.step("compile");
  const std::string field = std::string("pkg 1 MiB / 2 MiB 50.00%") + std::string(74 - 24, ' ');
  const std::string last = std::string("pkg 2 MiB / 2 MiB 100.00%") + std::string(74 - 25, ' ');
  EXPECT_EQ(console.text(), "  > core\n\r    " + field + "\n\r    " + last + "\n  > compile\n");
  EXPECT_EQ(w.lines().size(), 6u);
}

// The console learns the item name from the stream, so a long one is shortened there, not the
// figures after it; the page gets the whole line. The bar form names its item too.
TEST_F(JobStreamTest, ALongItemNameIsShortenedOnTheConsole) {
  JobStream s(w, console.console(), clock);
  const std::string name = "esp32:esp32-arduino-libs@idf-release_v5.1-632e0c2a";
  s.onLine(name + " 12.50 MiB / 34.50 MiB 36.23% 00m05s");
  clock.time += 2s;
  s.onLine(name + " 18.43 MiB / 34.50 MiB [=====>-----]  53.42% 00m03s");
  EXPECT_EQ(
      console.text(),
      "\r    esp32:esp32-arduino-libs@idf-releas\xE2\x80\xA6 12.50 MiB / 34.50 MiB 36.23% 00m05s  "
      "\r    esp32:esp32-arduino-l\xE2\x80\xA6 18.43 MiB / 34.50 MiB [=====>-----] 53.42% "
      "00m03s  ");
  ASSERT_EQ(w.lines().size(), 2u);
  EXPECT_EQ(w.lines()[0], "{\"k\":\"" + name + "\",\"m\":\"" + name +
                              " 12.50 MiB / 34.50 MiB 36.23% 00m05s\",\"t\":\"progress\"}\n");
}

// The stream lock: events emitted from several threads at once (the job's thread, a command's
// output reader, a cancellation) reach the writer one whole line at a time, each write followed
// by its own flush. RecordingWriter has no lock of its own, so without the stream lock the
// ThreadSanitizer build reports the race and this build sees torn or reordered operations.
TEST_F(JobStreamTest, EventsFromManyThreadsStayWholeLines) {
  JobStream s(w, console.console(), clock);
  constexpr int kThreads = 6, kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kEvents; ++i)
        s.emit(Event::log("thread " + std::to_string(t) + " line " + std::to_string(i)));
    });
  for (auto& t : threads) t.join();

  ASSERT_EQ(w.ops.size(), std::size_t(2 * kThreads * kEvents));
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < w.ops.size(); i += 2) {
    ASSERT_EQ(w.ops[i + 1], "flush") << i;
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(w.ops[i].c_str(), "write {\"m\":\"thread %d line %d\",\"t\":\"log\"}\n",
                          &t, &n),
              2)
        << w.ops[i];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]++) << "thread " << t << "'s events out of order";
  }
}
