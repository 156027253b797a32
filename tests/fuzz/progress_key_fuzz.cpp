// CLI output lines: the progress key of the event stream and the activity key of the stall
// watch. A line with a progress key always has an activity key of its own, both keys are
// taken from the line itself, and neither ever throws or runs away on odd bytes.
#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "toolchain/patterns.h"
#include "base/text.h"
#include "flash/job_stream.h"
#include "toolchain/runner.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> progress = tw::flash::progressKey(line);
  std::string activity = "stale";
  tw::activityKey(line, activity);

  if (progress) {
    // The item name: non-empty, trimmed, and standing in the line before its amounts.
    FUZZ_CHECK(!progress->empty());
    FUZZ_CHECK(tw::trimSpace(*progress) == *progress);
    FUZZ_CHECK(line.find(*progress) != std::string_view::npos);
    // Every progress line is download activity: its key is item "|" amount, not the line.
    FUZZ_CHECK(activity.find('|') != std::string::npos);
  }

  // The quick test that spares most lines the patterns only ever rules out lines that neither
  // pattern matches.
  if (!tw::mayHoldAmountAndTotal(line)) {
    const re2::StringPiece text(line.data(), line.size());
    FUZZ_CHECK(!RE2::PartialMatch(text, tw::patterns().progress));
    FUZZ_CHECK(!RE2::PartialMatch(text, tw::patterns().activity));
  }

  const std::size_t bar = activity.rfind('|');
  if (activity != line) {
    // A progress-like line: the item is the line's start, the amount follows it in the line.
    FUZZ_CHECK(bar != std::string::npos);
    const std::string_view item = std::string_view(activity).substr(0, bar);
    const std::string_view amount = std::string_view(activity).substr(bar + 1);
    FUZZ_CHECK(line.substr(0, item.size()) == item);
    FUZZ_CHECK(!amount.empty() && amount.back() == 'B');
    FUZZ_CHECK(line.find(amount, item.size()) != std::string_view::npos);
  }
  return 0;
}
