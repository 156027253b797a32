// Request bytes as a hostile client might send them, after four bytes that pick the limits and
// how the bytes are split into reads. Once its header is complete, the parser reads the same
// request however its bytes arrive (one piece or many: the same step, request line, fields, body
// and end); it never leaves more unused input than the limit of the element it waits on, and
// keeps the header and the body within their limits.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "service/request_reader.h"

namespace {

using tw::http::RequestReader;
using Step = RequestReader::Step;

struct Outcome {
  Step step = Step::more;
  bool header = false;
  std::size_t used = 0;          // input used in all
  std::size_t headerLength = 0;  // input used up to the header step
  std::string method, target, body;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool complete = false, keepAlive = false;
};

bool isFinal(Step s) { return s != Step::more && s != Step::header; }

// Feeds input in pieces whose sizes come from `seed` (0: all at once), as the server does:
// the unused rest of the input stays in front of the next piece.
Outcome feed(const RequestReader::Limits& limits, std::string_view input, std::uint32_t seed) {
  RequestReader p(limits);
  Outcome o;
  std::string pending;
  std::size_t offered = 0;
  std::uint32_t state = seed * 2654435761u + 1;
  while (!isFinal(o.step)) {
    if (o.step == Step::more) {
      if (offered == input.size()) break;
      std::size_t piece = input.size() - offered;
      if (seed != 0) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        piece = std::min<std::size_t>(piece, 1 + state % (1 + seed % 97));
      }
      pending.append(input.substr(offered, piece));
      offered += piece;
    }
    std::size_t used = 0;
    o.step = p.put(pending, used);
    FUZZ_CHECK(used <= pending.size());
    pending.erase(0, used);
    o.used += used;
    if (o.step == Step::header) {
      FUZZ_CHECK(!o.header);  // reported once
      o.header = true;
      o.headerLength = o.used;
    }
    if (o.step == Step::more) {
      // What waits for more input is less than the element's limit.
      FUZZ_CHECK(pending.size() < (o.header ? limits.framing : limits.header));
    }
  }
  if (isFinal(o.step)) {
    std::size_t used = 7;
    FUZZ_CHECK(p.put(pending, used) == o.step && used == 0);  // a finished parser stays finished
  }
  if (o.header) {
    o.method = p.method();
    o.target = p.target();
    o.version = p.version();
    o.fields = p.headers().fields();
    o.body = p.body();
    o.complete = p.complete();
    o.keepAlive = p.keepAlive();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  RequestReader::Limits limits;
  limits.header = 16 + data[0] * 8u;
  limits.body = data[1] * 4u;
  limits.framing = 4 + data[2] % 128u;
  const std::uint32_t seed = 1 + data[3];
  const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);

  const Outcome whole = feed(limits, input, 0);
  const Outcome split = feed(limits, input, seed);
  FUZZ_CHECK(whole.header == split.header);
  // A malformed header is refused as soon as Beast reads it: at once when it arrives in one
  // piece, else once its end or the header limit is reached (400 or 431, or still waiting).
  // From a complete header on, the outcome never depends on how the bytes arrived.
  if (!whole.header) return 0;
  FUZZ_CHECK(whole.step == split.step);
  FUZZ_CHECK(whole.method == split.method && whole.target == split.target &&
             whole.version == split.version);
  FUZZ_CHECK(whole.fields == split.fields);
  FUZZ_CHECK(whole.body == split.body);
  FUZZ_CHECK(whole.complete == split.complete && whole.keepAlive == split.keepAlive);
  // A finished request ends at the same byte, where the next one on the connection begins.
  if (whole.step == Step::done || whole.step == Step::bodyCut) FUZZ_CHECK(whole.used == split.used);

  // The header in all, request line and blank line included, is within its limit.
  FUZZ_CHECK(whole.headerLength == split.headerLength && whole.headerLength <= limits.header);
  FUZZ_CHECK(whole.version == 10 || whole.version == 11);
  FUZZ_CHECK(whole.body.size() <= limits.body);
  if (whole.step == Step::bodyCut) FUZZ_CHECK(whole.body.size() == limits.body);
  if (whole.step == Step::done) FUZZ_CHECK(whole.complete);
  FUZZ_CHECK(whole.step != Step::tooLarge);  // only a header is too large
  return 0;
}
