/*
 * Turns two environment values into waits; each is parsed alone, so a rejected one keeps its
 * default.
 */
#include "app/timings.h"

#include <optional>

namespace tw {

namespace {

constexpr long kMaxMs = 600000;

std::optional<std::chrono::milliseconds> parseMs(const std::string& text) {
  // Six digits cap ms at 999999, which fits a 32-bit long; "0600000" is refused by length despite
  // its value.
  if (text.empty() || text.size() > 6) return std::nullopt;
  long ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > kMaxMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

Timings timingsFromEnv(const std::function<std::string(const char*)>& env) {
  Timings timings;
  if (auto ms = parseMs(env("TARNWICK_TEST_HEADER_TIMEOUT_MS"))) timings.headerTimeout = *ms;
  if (auto ms = parseMs(env("TARNWICK_TEST_STOP_GRACE_MS"))) timings.stopGrace = *ms;
  return timings;
}

}  // namespace tw
