#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_writer.h"
#include "support/fake_clock.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A console whose sink keeps each piece and whose clock the test drives. Times are offsets from
// a start far from the zero time, as a real monotonic clock is.
class ConsoleTest : public ::testing::Test {
 protected:
  void at(Clock::duration offset) { clock.time = start + offset; }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  // What progress prints for the given field text and fill.
  static std::string progress(const std::string& text, std::size_t fill) {
    return "\r    " + text + std::string(fill, ' ');
  }

  twtest::FakeClock clock;
  const Clock::time_point start = clock.time;
  std::vector<std::string> writes;
  tw::Console console{[this](std::string bytes, tw::ConsoleWriter::Kind) {
                        writes.push_back(std::move(bytes));
                        return true;
                      },
                      clock};
};

TEST_F(ConsoleTest, ThrottlesToOneLinePerSecondExceptFinishedItems) {
  struct Step {
    Clock::duration at;
    const char* line;
    bool printed;
  };
  const Step steps[] = {
      {0ms, "first", true},  // the first line after start prints at once
      {500ms, "half a second later", false},
      {999ms, "just short of 1 s", false},
      {1000ms, "exactly 1 s", true},
      {1300ms, "core 100.00% done", true},  // finished item: any moment, restarts the interval
      {2100ms, "0.8 s after it", false},
      {2300ms, "1 s after it", true},
      {2400ms, "another 100.00%", true},
  };
  for (const auto& s : steps) {
    at(s.at);
    std::size_t before = writes.size();
    console.progress(s.line);
    EXPECT_EQ(writes.size() - before, s.printed ? 1u : 0u) << s.line;
    if (s.printed && writes.size() > before) {
      EXPECT_EQ(writes.back().substr(5, std::strlen(s.line)), s.line);
    }
  }
}

TEST_F(ConsoleTest, FinishedMarkIsLookedForInTheLineAsReceived) {
  console.progress("first");
  // "100.00%" lies beyond the 74 bytes that are shown, and still lets the line through.
  std::string longLine = std::string(90, 'x') + " 100.00%";
  at(100ms);
  console.progress(longLine);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], progress(std::string(74, 'x'), 0));
  // White space inside the mark is not folded away before the test.
  at(200ms);
  console.progress("100.00 %");
  console.progress("100.00\t%");
  EXPECT_EQ(writes.size(), 2u);
}

TEST_F(ConsoleTest, FormatsTheFieldAsSpaceFoldedPaddedAndCut) {
  struct Case {
    const char* name;
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"spaces around, tab inside", "   esp32:tools\t12.50 MiB   ",
       progress("esp32:tools 12.50 MiB", 53)},
      {"100 ASCII characters", std::string(100, 'a'), progress(std::string(74, 'a'), 0)},
      {"exactly 74", std::string(74, 'b'), progress(std::string(74, 'b'), 0)},
      {"white space only", " \t\r\n ", std::string("\r") + std::string(78, ' ')},
      {"empty", "", std::string("\r") + std::string(78, ' ')},
      {"cut after folding", std::string(70, 'c') + "      dddddddd",
       progress(std::string(70, 'c') + " ddd", 0)},
      // Fill counts code points: ten two-byte letters take ten columns.
      {"multi-byte letters",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       progress("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                64)},
  };
  Clock::duration t = 0s;
  for (const auto& c : cases) {
    at(t += 2s);
    writes.clear();
    console.progress(c.line);
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(writes[0], c.shown) << c.name;
  }
}

TEST_F(ConsoleTest, CutsTheFieldBeforeACharacterThatWouldCrossSeventyFourBytes) {
  struct Case {
    const char* name;
    std::string head, letter;
    int kept;  // whole letters that fit after head
  };
  // Each line has more letters than fit; the 74th byte falls inside a letter.
  const Case cases[] = {
      {"two-byte letters", "a", "\xC3\xA9", 36},        // 1 + 72 bytes, the 37th would end at 75
      {"three-byte letters", "a", "\xE2\x82\xAC", 24},  // 1 + 72, the 25th would end at 76
      {"four-byte letters", "abc", "\xF0\x9F\x98\x80", 17},  // 3 + 68, the 18th would end at 75
  };
  Clock::duration t = 0s;
  for (const auto& c : cases) {
    at(t += 2s);
    writes.clear();
    std::string line = c.head;
    for (int i = 0; i < 40; ++i) line += c.letter;
    console.progress(line);
    std::string kept = c.head;
    for (int i = 0; i < c.kept; ++i) kept += c.letter;
    ASSERT_EQ(writes.size(), 1u) << c.name;
    // The fill counts columns: 74 less one per letter kept.
    EXPECT_EQ(writes[0], progress(kept, 74 - c.head.size() - c.kept)) << c.name;
  }
}

// A progress line too long for the field keeps its figures whole: the item name loses its end,
// which an ellipsis marks, and the text stays within 74 bytes.
TEST_F(ConsoleTest, CutsTheItemNameRatherThanTheFigures) {
  const std::string figures = " 12.50 MiB / 34.50 MiB 36.23% 00m05s";  // 36 bytes
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string line, item, shown;
  };
  const Case cases[] = {
      {"long name: 35 of its bytes, the ellipsis and the figures fill the 74 bytes",
       "esp32:esp32-arduino-libs@idf-release_v5.1-632e0c2a" + figures,
       "esp32:esp32-arduino-libs@idf-release_v5.1-632e0c2a",
       progress("esp32:esp32-arduino-libs@idf-releas" + ellipsis + figures, 2)},
      {"a name that fits is not touched", "esp32:esptool_py@4.6" + figures, "esp32:esptool_py@4.6",
       progress("esp32:esptool_py@4.6" + figures, 74 - 20 - 36)},
      {"white space is folded in the name as in the line",
       "  Downloading   the\tpackage  " + std::string(40, 'p') + figures,
       "Downloading   the\tpackage  " + std::string(40, 'p'),
       progress("Downloading the package " + std::string(11, 'p') + ellipsis + figures, 2)},
      {"the cut falls after a space: the space goes too",
       std::string(34, 'n') + " second-word-of-the-name" + figures,
       std::string(34, 'n') + " second-word-of-the-name",
       progress(std::string(34, 'n') + ellipsis + figures, 3)},
      {"the cut keeps whole letters", std::string(34, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9" + figures,
       std::string(34, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9",
       progress(std::string(34, 'a') + ellipsis + figures, 3)},
      {"figures too long to keep with a name: the plain cut",
       std::string(10, 'n') + " " + std::string(70, 'f'), std::string(10, 'n'),
       progress(std::string(10, 'n') + " " + std::string(63, 'f'), 0)},
      {"a name the line does not start with: the plain cut", std::string(100, 'x'), "other",
       progress(std::string(74, 'x'), 0)},
  };
  Clock::duration t = 0s;
  for (const auto& c : cases) {
    at(t += 2s);
    writes.clear();
    console.progress(c.line, c.item);
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(writes[0], c.shown) << c.name;
    EXPECT_LE(writes[0].size(), 5u + 74u + 2u) << c.name;
  }
}

TEST_F(ConsoleTest, FailureIsOneLineAfterAPendingProgressLine) {
  console.failure("Could not download Arduino CLI. Check your internet. (HTTP 404)");
  console.progress("core 1.00 MiB / 2.00 MiB 50.00%");
  console.failure("two\nlines");
  EXPECT_EQ(all(), "  x Could not download Arduino CLI. Check your internet. (HTTP 404)\n" +
                       progress("core 1.00 MiB / 2.00 MiB 50.00%", 74 - 31) + "\n  x two?lines\n");
}

TEST_F(ConsoleTest, FoldsEveryUnicodeWhiteSpaceAndNothingElse) {
  const char* spaces[] = {" ",
                          "\t",
                          "\r",
                          "\n",
                          "\v",
                          "\f",
                          "\xC2\x85",
                          "\xC2\xA0",
                          "\xE1\x9A\x80",
                          "\xE2\x80\x80",
                          "\xE2\x80\x85",
                          "\xE2\x80\x8A",
                          "\xE2\x80\xA8",
                          "\xE2\x80\xA9",
                          "\xE2\x80\xAF",
                          "\xE2\x81\x9F",
                          "\xE3\x80\x80"};
  Clock::duration t = 0s;
  for (const char* sp : spaces) {
    at(t += 2s);
    writes.clear();
    console.progress(std::string(sp) + "x" + sp + sp + "y" + sp);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], progress("x y", 71))
        << "white space bytes: " << testing::PrintToString(sp);
  }
  // Not white space: zero-width space U+200B, a lone 0x85 byte (shown as U+FFFD), U+180E.
  const std::pair<const char*, const char*> others[] = {
      {"\xE2\x80\x8B", "\xE2\x80\x8B"}, {"\x85", "\xEF\xBF\xBD"}, {"\xE1\xA0\x8E", "\xE1\xA0\x8E"}};
  for (auto [o, shown] : others) {
    at(t += 2s);
    writes.clear();
    console.progress(std::string("x") + o + "y");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], progress(std::string("x") + shown + "y", 71)) << testing::PrintToString(o);
  }
}

// Terminal controls that a sketch's compiler messages or a package index could carry. Each
// control character becomes "?" on both paths (white space among them is folded first on the
// progress line), a byte that is not UTF-8 becomes U+FFFD; the only control bytes that reach
// the console are the progress line's leading CR and the newline that ends a line.
TEST_F(ConsoleTest, ControlCharactersNeverReachTheConsole) {
  struct Case {
    const char* name;
    std::string text, onProgress, onLine;
  };
  const Case cases[] = {
      {"CSI clear screen", "\x1b[2J\x1b[Hpkg", "?[2J?[Hpkg", "?[2J?[Hpkg"},
      {"CSI colour", "\x1b[31mred\x1b[0m", "?[31mred?[0m", "?[31mred?[0m"},
      {"OSC ended by BEL", "\x1b]52;c;aGk=\x07x", "?]52;c;aGk=?x", "?]52;c;aGk=?x"},
      {"OSC ended by ST", "\x1b]0;title\x1b\\x", "?]0;title?\\x", "?]0;title?\\x"},
      {"C1 CSI as UTF-8",
       "\xC2\x9B"
       "2J",
       "?2J", "?2J"},
      {"C1 OSC and ST as UTF-8",
       "\xC2\x9D"
       "0;t\xC2\x9Cx",
       "?0;t?x", "?0;t?x"},
      {"lone ESC", "a\x1b", "a?", "a?"},
      {"raw C1 byte, not UTF-8",
       "\x9B"
       "2J",
       "\xEF\xBF\xBD"
       "2J",
       "\xEF\xBF\xBD"
       "2J"},
      {"BS, BEL, NUL, DEL",
       std::string("a\x08\x07\0\x7f"
                   "b",
                   6),
       "a????b", "a????b"},
      {"tab", "a\tb", "a b", "a?b"},
      {"CR and LF inside", "a\rb\nc", "a b c", "a?b?c"},
      {"NEL, C1 white space",
       "a\xC2\x85"
       "b",
       "a b", "a?b"},
  };
  // Columns of valid UTF-8 text: one per byte that does not continue a character.
  auto columns = [](const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  Clock::duration t = 0s;
  for (const auto& c : cases) {
    at(t += 2s);
    writes.clear();
    console.progress(c.text);
    console.done();
    console.printLine(c.text);
    ASSERT_EQ(writes.size(), 3u) << c.name;
    EXPECT_EQ(writes[0], progress(c.onProgress, 74 - columns(c.onProgress))) << c.name;
    EXPECT_EQ(writes[1], "\n") << c.name;
    EXPECT_EQ(writes[2], c.onLine + "\n") << c.name;
  }
}

TEST_F(ConsoleTest, DoneEndsAPendingLineOnce) {
  console.done();
  EXPECT_EQ(all(), "");
  console.progress("downloading");
  console.done();
  console.done();
  EXPECT_EQ(all(), progress("downloading", 63) + "\n");
  // A dropped line leaves nothing pending.
  writes.clear();
  at(100ms);
  console.progress("too soon");
  console.done();
  EXPECT_EQ(all(), "");
  // A line of white space only also counts as pending.
  at(2s);
  console.progress("   ");
  console.done();
  EXPECT_EQ(all(), std::string("\r") + std::string(78, ' ') + "\n");
}

TEST_F(ConsoleTest, PrintLineWritesTheLineAndANewlineInOnePiece) {
  console.printLine("  Stopping Tarnwick\xE2\x80\xA6");
  console.printLine("");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "  Stopping Tarnwick\xE2\x80\xA6\n");
  EXPECT_EQ(writes[1], "\n");
}

}  // namespace

namespace {

// A standard output the test can hold still: while shut, a write waits inside the call, as a
// write to a pipe nobody reads does. Keeps everything written; the rest is the real Env.
class FakeConsole : public tw::platform::EnvWrapper {
 public:
  FakeConsole() : EnvWrapper(tw::platform::realEnv()) {}
  void writeStdout(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    ++begun_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    out_ += bytes;
  }
  void setOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  bool waitForAWrite(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return begun_ > 0; });
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int begun_ = 0;
  std::string out_;
};

using Kind = tw::ConsoleWriter::Kind;

TEST(ConsoleWriter, WritesEveryPieceOfEveryThreadInTheOrderItWasHandedOver) {
  FakeConsole console;
  tw::ConsoleWriter writer(console, {});
  constexpr int kThreads = 4, kPieces = 500;
  // What each thread handed over and the writer took, in order.
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<int> linesRefused(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kPieces; ++i) {
        bool line = i % 2 == 0;
        std::string piece =
            std::to_string(k) + (line ? " line " : " frame ") + std::to_string(i) + "\n";
        if (writer.push(piece, line ? Kind::line : Kind::progress))
          taken[k].push_back(piece);
        else if (line)
          ++linesRefused[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(writer.flush(10s));
  std::string out = console.out();
  // Every piece ends in a newline and begins with its thread's number.
  std::vector<std::vector<std::string>> seen(kThreads);
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string piece = out.substr(at, end + 1 - at);
    seen.at(std::stoi(piece)).push_back(piece);
  }
  for (int k = 0; k < kThreads; ++k) {
    EXPECT_EQ(linesRefused[k], 0) << "thread " << k;
    EXPECT_EQ(seen[k], taken[k]) << "thread " << k;
  }
}

TEST(ConsoleWriter, AStuckConsoleCostsProgressFramesFirstAndNeverHoldsUpTheCaller) {
  FakeConsole console;
  console.setOpen(false);
  // Small rooms: 1000 queued bytes for progress frames, 10000 for lines.
  tw::ConsoleWriter writer(console, {1000, 10000});
  ASSERT_TRUE(writer.push("first\n", Kind::line));
  ASSERT_TRUE(console.waitForAWrite(5s));  // the writer is now stuck inside its write

  const std::string frame = "\r" + std::string(98, 'f') + "\n";  // 100 bytes
  const std::string line = std::string(99, 'l') + "\n";          // 100 bytes
  std::vector<bool> frames, lines;
  std::string taken = "first\n";
  std::promise<void> pushed;
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      frames.push_back(writer.push(frame, Kind::progress));
      if (frames.back()) taken += frame;
    }
    for (int i = 0; i < 200; ++i) {
      lines.push_back(writer.push(line, Kind::line));
      if (lines.back()) taken += line;
    }
    pushed.set_value();
  });
  bool returned = pushed.get_future().wait_for(5s) == std::future_status::ready;
  if (!returned) console.setOpen(true);  // let the producer go, then fail
  producer.join();
  ASSERT_TRUE(returned) << "push waited for the console";

  // Frames fill their room (10 of 100 bytes) and the rest are dropped; lines are still taken
  // until the queue holds 10000 bytes (90 more), then they are dropped too.
  EXPECT_EQ(std::count(frames.begin(), frames.end(), true), 10);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end(), std::greater<>()));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), true), 90);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), std::greater<>()));
  // A flush gives up on a console that takes nothing.
  EXPECT_FALSE(writer.flush(200ms));

  // Once the console takes bytes again, what was taken comes out whole and in order, then one
  // line tells how many lines were dropped (the frames are not counted), and a frame is taken
  // again.
  console.setOpen(true);
  ASSERT_TRUE(writer.flush(5s));
  const std::string notice = "  (110 lines not shown)\n";
  EXPECT_EQ(console.out(), taken + notice);
  EXPECT_TRUE(writer.push(frame, Kind::progress));
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(console.out(), taken + notice + frame);
}

// With no thread to be had, the pieces wait in the queue: neither lost nor written by the caller.
// The next push or flush that gets a thread writes them all, in order.
TEST(ConsoleWriter, PiecesWaitForAThreadThatCouldNotStart) {
  struct NoThreadAtFirst : FakeConsole {
    std::thread startThread(std::function<void()> fn) override {
      ++starts;
      if (starts <= 2)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "could not start a thread");
      return FakeConsole::startThread(std::move(fn));
    }
    int starts = 0;
  } console;
  tw::ConsoleWriter writer(console, {});
  EXPECT_TRUE(writer.push("one\n", Kind::line));
  EXPECT_TRUE(writer.push("\r    50%", Kind::progress));
  EXPECT_EQ(console.starts, 2);
  EXPECT_EQ(console.out(), "");
  EXPECT_TRUE(writer.flush(10s));
  EXPECT_EQ(console.starts, 3);
  EXPECT_EQ(console.out(), "one\n\r    50%");
  EXPECT_TRUE(writer.push("two\n", Kind::line));
  EXPECT_TRUE(writer.flush(10s));
  EXPECT_EQ(console.starts, 3);  // the thread that runs is kept
  EXPECT_EQ(console.out(), "one\n\r    50%two\n");
}

TEST(ConsoleWriter, LinesDroppedWhileStuckAreToldOfOnceBeforeTheNextLine) {
  FakeConsole console;
  console.setOpen(false);
  tw::ConsoleWriter writer(console, {100, 1000});
  ASSERT_TRUE(writer.push("first\n", Kind::line));
  ASSERT_TRUE(console.waitForAWrite(5s));  // stuck inside its write of "first"
  const std::string line = std::string(99, 'l') + "\n";
  int taken = 0;
  while (writer.push(line, Kind::line)) ++taken;
  // With the line that ended the loop, a piece of three lines, a line without its end, and a
  // frame, all dropped: five lines to tell of (frames are not counted).
  EXPECT_FALSE(writer.push("a\nb\nc\n", Kind::line));
  EXPECT_FALSE(writer.push("partial line", Kind::line));
  EXPECT_FALSE(writer.push("\rframe", Kind::progress));
  console.setOpen(true);
  ASSERT_TRUE(writer.flush(5s));
  std::string want = "first\n";
  for (int i = 0; i < taken; ++i) want += line;
  want += "  (5 lines not shown)\n";
  EXPECT_EQ(console.out(), want);
  // Nothing more was dropped: the next line comes without a notice.
  ASSERT_TRUE(writer.push("next\n", Kind::line));
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(console.out(), want + "next\n");
}

}  // namespace
