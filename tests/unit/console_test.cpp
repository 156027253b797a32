#include "base/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Captures the console's bytes and drives its clock. Times are offsets from a start far from
// the zero time, as a real monotonic clock is.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::setConsoleForTest([this] { return now; }, [this](std::string_view b) { writes.emplace_back(b); });
  }
  void TearDown() override { tw::resetConsoleForTest(); }
  void at(Clock::duration offset) { now = start + offset; }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  // What consoleProgress prints for the given field text and fill.
  static std::string progress(const std::string& text, std::size_t fill) {
    return "\r    " + text + std::string(fill, ' ');
  }

  const Clock::time_point start = Clock::time_point{} + 1000h;
  Clock::time_point now = start;
  std::vector<std::string> writes;
};

TEST_F(ConsoleTest, ThrottlesToOneLinePerSecondExceptFinishedItems) {
  struct Step {
    Clock::duration at;
    const char* line;
    bool printed;
  };
  const Step steps[] = {
      {0ms, "first", true},                  // the first line after start prints at once
      {500ms, "half a second later", false},
      {999ms, "just short of 1 s", false},
      {1000ms, "exactly 1 s", true},
      {1300ms, "core 100.00% done", true},    // finished item: any moment, restarts the interval
      {2100ms, "0.8 s after it", false},
      {2300ms, "1 s after it", true},
      {2400ms, "another 100.00%", true},
  };
  for (const auto& s : steps) {
    at(s.at);
    std::size_t before = writes.size();
    tw::consoleProgress(s.line);
    EXPECT_EQ(writes.size() - before, s.printed ? 1u : 0u) << s.line;
    if (s.printed && writes.size() > before) {
      EXPECT_EQ(writes.back().substr(5, std::strlen(s.line)), s.line);
    }
  }
}

TEST_F(ConsoleTest, FinishedMarkIsLookedForInTheLineAsReceived) {
  tw::consoleProgress("first");
  // "100.00%" lies beyond the 74 bytes that are shown, and still lets the line through.
  std::string longLine = std::string(90, 'x') + " 100.00%";
  at(100ms);
  tw::consoleProgress(longLine);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], progress(std::string(74, 'x'), 0));
  // White space inside the mark is not folded away before the test.
  at(200ms);
  tw::consoleProgress("100.00 %");
  tw::consoleProgress("100.00\t%");
  EXPECT_EQ(writes.size(), 2u);
}

TEST_F(ConsoleTest, FormatsTheFieldAsSpaceFoldedPaddedAndCut) {
  struct Case {
    const char* name;
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"spaces around, tab inside", "   esp32:tools\t12.50 MiB   ", progress("esp32:tools 12.50 MiB", 53)},
      {"100 ASCII characters", std::string(100, 'a'), progress(std::string(74, 'a'), 0)},
      {"exactly 74", std::string(74, 'b'), progress(std::string(74, 'b'), 0)},
      {"white space only", " \t\r\n ", std::string("\r") + std::string(78, ' ')},
      {"empty", "", std::string("\r") + std::string(78, ' ')},
      {"cut after folding", std::string(70, 'c') + "      dddddddd", progress(std::string(70, 'c') + " ddd", 0)},
      // Fill counts code points: ten two-byte letters take ten columns.
      {"multi-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       progress("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 64)},
  };
  Clock::duration t = 0s;
  for (const auto& c : cases) {
    at(t += 2s);
    writes.clear();
    tw::consoleProgress(c.line);
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(writes[0], c.shown) << c.name;
  }
}

TEST_F(ConsoleTest, CutsAtSeventyFourBytesEvenInsideACharacter) {
  std::string e = "\xC3\xA9";  // é, two bytes
  std::string line = "a";
  for (int i = 0; i < 40; ++i) line += e;
  tw::consoleProgress(line);
  ASSERT_EQ(writes.size(), 1u);
  // "a", 36 whole letters and the first byte of the 37th: 74 bytes, 38 code points.
  std::string kept = "a";
  for (int i = 0; i < 36; ++i) kept += e;
  kept += '\xC3';
  EXPECT_EQ(writes[0], progress(kept, 74 - 38));
}

TEST_F(ConsoleTest, FoldsEveryUnicodeWhiteSpaceAndNothingElse) {
  const char* spaces[] = {" ", "\t", "\r", "\n", "\v", "\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                          "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  Clock::duration t = 0s;
  for (const char* sp : spaces) {
    at(t += 2s);
    writes.clear();
    tw::consoleProgress(std::string(sp) + "x" + sp + sp + "y" + sp);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], progress("x y", 71)) << "white space bytes: " << testing::PrintToString(sp);
  }
  // Not white space: zero-width space U+200B, a lone 0x85 byte, U+180E.
  const char* others[] = {"\xE2\x80\x8B", "\x85", "\xE1\xA0\x8E"};
  for (const char* o : others) {
    at(t += 2s);
    writes.clear();
    tw::consoleProgress(std::string("x") + o + "y");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], progress(std::string("x") + o + "y", 71)) << testing::PrintToString(o);
  }
}

TEST_F(ConsoleTest, DoneEndsAPendingLineOnce) {
  tw::consoleDone();
  EXPECT_EQ(all(), "");
  tw::consoleProgress("downloading");
  tw::consoleDone();
  tw::consoleDone();
  EXPECT_EQ(all(), progress("downloading", 63) + "\n");
  // A dropped line leaves nothing pending.
  writes.clear();
  at(100ms);
  tw::consoleProgress("too soon");
  tw::consoleDone();
  EXPECT_EQ(all(), "");
  // A line of white space only also counts as pending.
  at(2s);
  tw::consoleProgress("   ");
  tw::consoleDone();
  EXPECT_EQ(all(), std::string("\r") + std::string(78, ' ') + "\n");
}

TEST_F(ConsoleTest, PrintLineWritesTheLineAndANewlineInOnePiece) {
  tw::printLine("  Stopping Tarnwick\xE2\x80\xA6");
  tw::printLine("");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "  Stopping Tarnwick\xE2\x80\xA6\n");
  EXPECT_EQ(writes[1], "\n");
}

}  // namespace
