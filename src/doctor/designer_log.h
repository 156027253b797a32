// What the guard saw of the designer: when a request from one of the designer's origins last
// passed, shown by the "designer" check; and the console's lines for the first request of each
// designer origin and the first refusal of each other page's origin (at most kRefusedShown
// origins per run, so that a page that tries many cannot fill the console). Any thread may call
// the members.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "console/console.h"
#include "platform/env.h"

namespace tw::doctor {

inline constexpr std::size_t kRefusedShown = 20;
// An origin is shown on the console cut to this many characters.
inline constexpr std::size_t kOriginShown = 100;

class DesignerLog {
 public:
  // The console and env, whose clock times the designer's requests, must outlive the log.
  DesignerLog(Console& console, platform::Env& env) : console_(&console), env_(&env) {}

  // A request whose Origin is a designer origin passed the guard.
  void designerPassed(std::string_view origin) EXCLUDES(mu_);
  // A request with another foreign Origin was refused.
  void foreignRefused(std::string_view origin) EXCLUDES(mu_);
  // The time since a designer request last passed; none since start.
  std::optional<std::chrono::steady_clock::duration> sinceDesigner() const EXCLUDES(mu_);

 private:
  Console* console_;
  platform::Env* env_;
  mutable Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastDesigner_ GUARDED_BY(mu_);
  std::set<std::string> designers_ GUARDED_BY(mu_);
  std::set<std::string> refused_ GUARDED_BY(mu_);
};

// origin cut to its first kOriginShown characters (a byte that is not UTF-8 counts as one).
std::string shownOrigin(std::string_view origin);

}  // namespace tw::doctor
