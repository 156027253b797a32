#include "service/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::http::RequestReader;
using Step = RequestReader::Step;

struct Parsed {
  Step step = Step::more;
  std::string body;
};

// Feeds input whole (piece 0) or `piece` bytes at a time, keeping what a step left unused, as the
// server does; returns the last step.
Parsed parse(const RequestReader::Limits& limits, const std::string& input, std::size_t piece) {
  RequestReader p(limits);
  std::string pending;
  std::size_t offered = 0;
  Parsed out;
  for (;;) {
    std::size_t used = 0;
    out.step = p.put(pending, used);
    pending.erase(0, used);
    if (out.step == Step::header) continue;
    if (out.step != Step::more || offered == input.size()) break;
    std::size_t n = piece == 0 ? input.size() : piece;
    pending += input.substr(offered, n);
    offered = std::min(input.size(), offered + n);
  }
  out.body = p.body();
  return out;
}

// Each limit holds to the byte, whether the bytes come at once or in pieces: a chunk-size line
// with its extensions (the line end after a chunk's data counts with the next line), the last
// chunk with its trailers, and the header with its request line.
TEST(RequestReader, EveryFramingElementIsReadUpToItsLimitAndRefusedPastIt) {
  const std::string head =
      "POST /f HTTP/1.1\r\nA: b\r\nTransfer-Encoding: chunked\r\n\r\n";  // 54 bytes
  const struct {
    const char* name;
    std::string input;
    std::size_t header, framing;
    Step step;
  } cases[] = {
      {"chunk line at the limit", head + "2;abcdefgh\r\nhi\r\n0\r\n\r\n", 100, 12, Step::done},
      {"chunk line over the limit", head + "2;abcdefghi\r\nhi\r\n0\r\n\r\n", 100, 12, Step::bad},
      {"white space over the limit", head + "2         ;a\r\nhi\r\n0\r\n\r\n", 100, 12, Step::bad},
      {"second chunk line at the limit", head + "1\r\nh\r\n1;abcdef\r\ni\r\n0\r\n\r\n", 100, 12,
       Step::done},
      {"second chunk line over the limit", head + "1\r\nh\r\n1;abcdefg\r\ni\r\n0\r\n\r\n", 100, 12,
       Step::bad},
      {"trailers at the limit", head + "2\r\nhi\r\n0\r\nA: bcd\r\n\r\n", 100, 15, Step::done},
      {"trailers over the limit", head + "2\r\nhi\r\n0\r\nA: bcde\r\n\r\n", 100, 15, Step::bad},
      {"trailers over the limit after a chunk longer than it",
       head + "20\r\n" + std::string(32, 'd') + "\r\n0\r\nA: bcde\r\n\r\n", 100, 15, Step::bad},
      {"header at the limit", head + "2\r\nhi\r\n0\r\n\r\n", 54, 12, Step::done},
      {"header over the limit", head + "2\r\nhi\r\n0\r\n\r\n", 53, 12, Step::tooLarge},
  };
  for (const auto& c : cases) {
    // Pieces of 25 bytes: the first holds the request line and a whole field, not the header's end.
    for (std::size_t piece : {0, 1, 5, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Parsed got = parse({c.header, 100, c.framing}, c.input, piece);
      EXPECT_EQ(got.step, c.step);
      if (c.step == Step::done) {
        EXPECT_EQ(got.body, "hi");
      }
    }
  }
}

}  // namespace
