#include "flash/job_stream.h"

#include "base/json_write.h"
#include "base/text.h"
#include "toolchain/patterns.h"

namespace tw::flash {

std::optional<std::string> progressKey(std::string_view line) {
  if (!mayHoldAmountAndTotal(line)) return std::nullopt;
  // The pattern names the item in group 1, or in group 2 for lines that draw a bar.
  re2::StringPiece groups[3];
  if (!patterns().progress.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                 re2::RE2::ANCHOR_START, groups, 3))
    return std::nullopt;
  const re2::StringPiece& name = groups[1].data() != nullptr ? groups[1] : groups[2];
  std::string_view key = trimSpace(std::string_view(name.data(), name.size()));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

ProgressThinner::Verdict ProgressThinner::take(std::string_view line) {
  std::optional<std::string> key = progressKey(line);
  if (!key) {
    lastLine_ = line;
    return {Verdict::log, {}};
  }
  if (line == lastLine_) return {Verdict::held, {}};
  auto now = env_->now();
  if (*key == lastKey_ && lastKeyAt_ && now - *lastKeyAt_ < kHold &&
      line.find("100.00%") == std::string_view::npos)
    return {Verdict::held, {}};
  lastKeyAt_ = now;
  lastKey_ = *key;
  lastLine_ = line;
  return {Verdict::progress, std::move(*key)};
}

JobStream::JobStream(http::ResponseWriter& w, Console& console, platform::Env& env)
    : w_(w), console_(console), thin_(env) {
  w_.header().set("Content-Type", "application/x-ndjson");
}

void JobStream::emit(const Event& event) {
  MutexLock lock(mu_);
  std::string line = event.line();
  // The writer sends the status and headers with the first write; flushing after every event
  // makes the body chunked, one chunk per event. Failures mean the client has gone: ignored.
  if (w_.write(line)) w_.flush();
}

void JobStream::emitLines(std::string_view lines) {
  if (lines.empty()) return;
  MutexLock lock(mu_);
  if (w_.write(lines)) w_.flush();
}

void JobStream::emitLog(std::string_view line) {
  MutexLock lock(mu_);
  wire_.clear();
  json::Event::appendLog(wire_, line);
  if (w_.write(wire_)) w_.flush();
}

void JobStream::step(std::string_view name) {
  emit(Event::step(name));
  console_.done();
  console_.printLine("  > " + std::string(name));
}

void JobStream::fail(std::string_view message) {
  emit(Event::failed(message));
  console_.failure(message);
}

void JobStream::onLine(std::string_view line) { relay(line, false); }

void JobStream::relay(std::string_view line, bool batched) {
  const ProgressThinner::Verdict v = thin_.take(line);
  if (v.kind == ProgressThinner::Verdict::held) return;
  if (v.kind == ProgressThinner::Verdict::log) {
    if (!batched) {
      console_.done();
      emitLog(line);
      return;
    }
    consoleDone_ = true;
    json::Event::appendLog(batch_, line);
    return;
  }
  if (batched) {
    if (consoleDone_) console_.done();
    consoleDone_ = false;
    batch_ += Event::progress(v.key, line).line();
  } else {
    emit(Event::progress(v.key, line));
  }
  console_.progress(line, v.key);
}

void JobStream::endBatch() {
  if (consoleDone_) console_.done();
  consoleDone_ = false;
  if (batch_.empty()) return;
  emitLines(batch_);
  // A long compile's batch buffer is not kept for the rest of the job.
  if (batch_.capacity() > 256 * 1024) std::string().swap(batch_);
  batch_.clear();
}

}  // namespace tw::flash
