/*
 * Remembers when a designer request last passed and which origins have been seen, all under one
 * mutex, and prints only after that mutex is released. The result of each set insertion decides
 * what is new, so two threads that bring the same origin at once print one line between them.
 */
#include "doctor/designer_log.h"

#include "base/text.h"

namespace tw::doctor {

std::string shownOrigin(std::string_view origin) {
  std::size_t end = 0;
  for (std::size_t shown = 0; end < origin.size() && shown < kOriginShown; ++shown) {
    const std::size_t step = utf8SequenceLength(origin, end);
    end += step == 0 ? 1 : step;  // a stray byte is one character (the console shows U+FFFD)
  }
  return std::string(origin.substr(0, end));
}

void DesignerLog::designerPassed(std::string_view origin) {
  const auto now = env_->now();
  bool first = false;
  {
    MutexLock lock(mu_);
    lastDesigner_ = now;
    first = designers_.insert(std::string(origin)).second;
  }
  if (first) console_->printLine("  Designer connected: " + shownOrigin(origin));
}

void DesignerLog::foreignRefused(std::string_view origin) {
  {
    MutexLock lock(mu_);
    // The size is tested before the insert, so refused_ stops growing at kRefusedShown.
    if (refused_.size() >= kRefusedShown || !refused_.insert(std::string(origin)).second) return;
  }
  console_->printLine("  Refused a page from " + shownOrigin(origin) +
                      ": only the Quorvale designer and this test page may use Tarnwick.");
}

std::optional<std::chrono::steady_clock::duration> DesignerLog::sinceDesigner() const {
  MutexLock lock(mu_);
  if (!lastDesigner_) return std::nullopt;
  return env_->now() - *lastDesigner_;
}

}  // namespace tw::doctor
