#include "flash/job_stream.h"

#include <algorithm>

#include "base/json_write.h"
#include "base/text.h"
#include "toolchain/patterns.h"

namespace tw::flash {

namespace {

// Sets key to value in members, kept in ascending byte order of the keys (std::string compares
// by char_traits<char>, which compares bytes as unsigned).
template <class Members, class Value>
void put(Members& members, std::string key, Value value) {
  auto at =
      std::lower_bound(members.begin(), members.end(), key,
                       [](const auto& member, const std::string& k) { return member.first < k; });
  if (at != members.end() && at->first == key)
    at->second = std::move(value);
  else
    members.emplace(at, std::move(key), std::move(value));
}

}  // namespace

Event& Event::text(std::string key, std::string_view value) {
  put(members_, std::move(key), std::string(value));
  return *this;
}

Event& Event::flag(std::string key, bool value) {
  put(members_, std::move(key), value);
  return *this;
}

std::string Event::line() const {
  std::string out;
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, key);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&value))
      json::appendString(out, *s);
    else
      out += json::boolean(std::get<bool>(value));
  }
  out += "}\n";
  return out;
}

// Each event is built in place and returned as it is (a chain of text() calls would return a
// reference, and the event would be copied).
Event Event::step(std::string_view name) {
  Event e;
  e.text("t", "step").text("s", name);
  return e;
}

Event Event::log(std::string_view line) {
  Event e;
  e.text("t", "log").text("m", line);
  return e;
}

Event Event::progress(std::string_view key, std::string_view line) {
  Event e;
  e.text("t", "progress").text("k", key).text("m", line);
  return e;
}

Event Event::done(bool uploaded) {
  Event e;
  e.text("t", "done").flag("ok", true).flag("uploaded", uploaded);
  return e;
}

Event Event::failed(std::string_view message) {
  Event e;
  e.text("t", "done").flag("ok", false).text("error", message);
  return e;
}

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

JobStream::JobStream(http::ResponseWriter& w, Console& console, platform::Env& env)
    : w_(w), console_(console), env_(&env) {
  w_.header().set("Content-Type", "application/x-ndjson");
}

void JobStream::emit(const Event& event) {
  MutexLock lock(mu_);
  std::string line = event.line();
  // The writer sends the status and headers with the first write; flushing after every event
  // makes the body chunked, one chunk per event. Failures mean the client has gone: ignored.
  if (w_.write(line)) w_.flush();
}

void JobStream::emitLog(std::string_view line) {
  MutexLock lock(mu_);
  wire_.clear();
  wire_ += "{\"m\":";
  json::appendString(wire_, line);
  wire_ += ",\"t\":\"log\"}\n";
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
  std::optional<std::string> key = progressKey(line);
  if (!key) {
    lastLine_ = line;
    if (!batched) {
      console_.done();
      emitLog(line);
      return;
    }
    consoleDone_ = true;
    batch_ += "{\"m\":";
    json::appendString(batch_, line);
    batch_ += ",\"t\":\"log\"}\n";
    return;
  }
  if (line == lastLine_) return;
  auto now = env_->now();
  if (*key == lastKey_ && lastKeyAt_ && now - *lastKeyAt_ < kProgressHold &&
      line.find("100.00%") == std::string_view::npos)
    return;
  lastKeyAt_ = now;
  lastKey_ = *key;
  lastLine_ = line;
  if (batched) {
    if (consoleDone_) console_.done();
    consoleDone_ = false;
    batch_ += Event::progress(*key, line).line();
  } else {
    emit(Event::progress(*key, line));
  }
  console_.progress(line, *key);
}

void JobStream::endBatch() {
  if (consoleDone_) console_.done();
  consoleDone_ = false;
  if (batch_.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (w_.write(batch_)) w_.flush();
  }
  // A long compile's batch buffer is not kept for the rest of the job.
  if (batch_.capacity() > 256 * 1024) std::string().swap(batch_);
  batch_.clear();
}

}  // namespace tw::flash
