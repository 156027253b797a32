// The monitor's line splitter, fed the bytes after the first in reads whose sizes (and quiet
// spells, when partial lines are taken) follow from the first byte. However the reads fall,
// every piece is at most 4096 bytes and holds no line end, the pieces joined are the bytes
// without their line ends (but for an unfinished character at the very end), and without quiet
// spells in between the lines are those of a single read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "monitor/serial_lines.h"

namespace {

// The bytes without their line ends: LF, CR LF and a lone CR each go.
std::string withoutLineEnds(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    if (s[i] != '\r' && s[i] != '\n') out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool quiet = (seed & 1) != 0;

  std::vector<std::string> whole;
  {
    tw::serial::LineSplitter s;
    s.feed(bytes, whole);
    s.takePartial(whole);
  }

  std::vector<std::string> pieces;
  tw::serial::LineSplitter s;
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < bytes.size();) {
    state = state * 1103515245u + 12345u;
    std::size_t n = 1 + (state >> 16) % 64;
    s.feed(bytes.substr(at, n), pieces);
    at += n;
    if (quiet && (state & 0x300) == 0) s.takePartial(pieces);
  }
  s.takePartial(pieces);

  std::string joined;
  for (const std::string& p : pieces) {
    FUZZ_CHECK(p.size() <= tw::serial::LineSplitter::kMaxPiece);
    FUZZ_CHECK(p.find_first_of("\r\n") == std::string::npos);
    joined += p;
  }
  std::string joinedWhole;
  for (const std::string& p : whole) joinedWhole += p;
  const std::string expected = withoutLineEnds(bytes);
  // An unfinished character at the very end stays back: at most its 3 bytes go unsent.
  FUZZ_CHECK(expected.compare(0, joined.size(), joined) == 0);
  FUZZ_CHECK(expected.size() - joined.size() <= 3);
  FUZZ_CHECK(joinedWhole == joined);
  if (!quiet) FUZZ_CHECK(pieces == whole);
  return 0;
}
