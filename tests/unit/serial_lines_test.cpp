/*
 * Feeds serial output to a LineSplitter in chosen chunks and compares the strings it emits with
 * the expected ones. The table cases replay their steps through a fresh splitter, and the last two
 * tests drive one directly. What matters is the state kept between calls: text waiting for its
 * line end, a UTF-8 character still missing bytes, and whether a line end just seen or still to
 * come belongs to text already sent. Both feed and takePartial append to the caller's vector, so
 * output order is checked too.
 */
#include "monitor/serial_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::serial::LineSplitter;

// A step of a case: bytes as one read, or the monitor taking the partial line (the board was
// quiet for long enough).
const std::string kQuiet = "<quiet>";

struct Case {
  const char* name;
  std::vector<std::string> steps;
  // Only what was emitted by the last step; text still waiting in the splitter does not appear, so
  // feeding "abc" alone expects an empty list.
  std::vector<std::string> lines;
};

std::vector<std::string> run(const std::vector<std::string>& steps) {
  // One splitter must serve all steps of a case, since a CR, a character or a line may begin in
  // one step and finish in another.
  LineSplitter splitter;
  std::vector<std::string> out;
  for (const auto& step : steps) {
    if (step == kQuiet)
      splitter.takePartial(out);
    else
      splitter.feed(step, out);
  }
  return out;
}

TEST(LineSplitter, CutsLinesAsTheBoardEndsThem) {
  const std::string e9 = "\xC3\xA9";        // é
  const std::string euro = "\xE2\x82\xAC";  // €
  // In the empty-lines case, "\n\r\n\r\r\n" splits as LF, CR LF, CR, CR LF, hence four empty
  // strings. In the held-back cases, C3 or E2 82 could still become a character and waits, whereas
  // C0 never occurs in UTF-8 and E0 needs a second byte from A0 to BF, so E0 80 goes out at once.
  const Case cases[] = {
      {"LF", {"one\ntwo\n"}, {"one", "two"}},
      {"CR LF", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"lone CR", {"one\rtwo\r"}, {"one", "two"}},
      {"CR and LF in separate reads", {"one\r", "\ntwo\r", "\n"}, {"one", "two"}},
      {"CR, then LF and text in the next read", {"a\r", "\nb\n"}, {"a", "b"}},
      {"empty lines", {"\n\r\n\r\r\n"}, {"", "", "", ""}},
      {"LF CR is two line ends", {"a\n\rb\n"}, {"a", "", "b"}},
      {"a line across reads", {"hel", "lo", " world\n"}, {"hello world"}},
      {"nothing before the line end", {"abc"}, {}},
      {"a quiet board shows the partial line", {"prompt> ", kQuiet}, {"prompt> "}},
      {"the rest of a shown line comes on its own", {"Value: ", kQuiet, "42\n"}, {"Value: ", "42"}},
      {"a line end after a shown line adds no empty line",
       {"abc", kQuiet, "\r\n", "x\n"},
       {"abc", "x"}},
      {"but an empty line after it still counts", {"abc", kQuiet, "\n\n"}, {"abc", ""}},
      {"quiet with nothing waiting sends nothing", {"a\n", kQuiet}, {"a"}},
      {"a character split across reads stays whole", {"caf\xC3", "\xA9\n"}, {"caf" + e9}},
      {"a partial line keeps an unfinished character back",
       {"caf\xC3", kQuiet, "\xA9!\n"},
       {"caf", e9 + "!"}},
      {"an unfinished three-byte character", {"x\xE2\x82", kQuiet, "\xAC\n"}, {"x", euro}},
      {"invalid bytes pass as they are", {"a\xFF\xC3(b\n"}, {"a\xFF\xC3(b"}},
      {"an unfinished character cut off by the line end", {"a\xE2\x82\n"}, {"a\xE2\x82"}},
      {"a lead byte that cannot start a character is not held", {"a\xC0", kQuiet}, {"a\xC0"}},
      {"a wrong second byte is not held back", {"a\xE0\x80", kQuiet}, {"a\xE0\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.lines);
  }
}

TEST(LineSplitter, SendsLongLinesInPiecesCutBetweenCharacters) {
  const std::size_t max = LineSplitter::kMaxPiece;
  const std::string ascii(max, 'a');
  // 4095 ASCII bytes and then a two-byte character: it does not fit in the first piece.
  const std::string straddle = std::string(max - 1, 'b') + "\xC3\xA9" + "tail";
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\xE2\x82\xAC";  // 6000 bytes
    return s;
  }();
  // With a limit of 4096, the euro text is cut at 4095 bytes, which is 1365 whole characters; one
  // byte more would split the next. The 9000-byte line gives 4096, 4096 and 808.
  const Case cases[] = {
      {"exactly the limit is one event", {ascii + "\n"}, {ascii}},
      {"one byte more is two", {ascii + "z\n"}, {ascii, "z"}},
      {"a character is never cut", {straddle + "\n"}, {std::string(max - 1, 'b'), "\xC3\xA9tail"}},
      {"pieces go out before the line ends", {ascii + "zz"}, {ascii}},
      {"three-byte characters", {euros + "\n"}, {euros.substr(0, 4095), euros.substr(4095)}},
      {"a long line across many reads",
       {std::string(3000, 'c'), std::string(3000, 'c'), std::string(3000, 'c') + "\n"},
       {std::string(max, 'c'), std::string(max, 'c'), std::string(9000 - 2 * max, 'c')}},
      {"a long partial line", {ascii + "zz", kQuiet}, {ascii, "zz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = run(c.steps);
    EXPECT_EQ(lines, c.lines);
    for (const auto& line : lines) EXPECT_LE(line.size(), max);
  }
}

TEST(LineSplitter, AMegabyteInOddReadsComesOutAsWritten) {
  // Lines of every length up to 300 bytes with all three line ends, fed in reads of sizes that
  // cut lines, line ends and characters anywhere.
  std::string stream;
  std::vector<std::string> expected;
  const char* ends[] = {"\n", "\r\n", "\r"};
  // Lines have 1 to 300 characters, at most 343 bytes, so none reaches the piece limit and each
  // yields one string. None is empty, so a lone CR is never followed by the LF of the next line.
  for (int i = 0; stream.size() < (1 << 20); ++i) {
    std::string line;
    for (int k = 0; k <= i % 300; ++k)
      line += k % 7 == 0 ? "\xC3\xA9" : std::string(1, 'a' + k % 26);
    expected.push_back(line);
    stream += line + ends[i % 3];
  }
  LineSplitter splitter;
  std::vector<std::string> out;
  // The position advances by the size just fed before the step changes: 1, 14, 27 and so on up to
  // 1002, then 18.
  for (std::size_t at = 0, step = 1; at < stream.size(); at += step, step = step % 997 + 13)
    splitter.feed(std::string_view(stream).substr(at, step), out);
  EXPECT_EQ(out, expected);
}

TEST(LineSplitter, HasPartialOnlyWithAWholeCharacterWaiting) {
  LineSplitter s;
  std::vector<std::string> out;
  EXPECT_FALSE(s.hasPartial());
  // Two of the three bytes of a euro sign: there is input, but nothing that could be shown yet.
  s.feed("\xE2\x82", out);
  EXPECT_FALSE(s.hasPartial());
  s.feed("\xAC", out);
  EXPECT_TRUE(s.hasPartial());
  s.takePartial(out);
  EXPECT_FALSE(s.hasPartial());
  EXPECT_EQ(out, std::vector<std::string>{"\xE2\x82\xAC"});
}

}  // namespace
