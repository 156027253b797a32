#include "monitor/monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/defer.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "monitor/serial_lines.h"
#include "service/request_target.h"
#include "toolchain/patterns.h"

namespace tw {
namespace {

constexpr std::array<unsigned, 17> kSpeeds = {300,    1200,   2400,   4800,    9600,   19200,
                                              38400,  57600,  74880,  115200,  230400, 250000,
                                              460800, 500000, 921600, 1000000, 2000000};

std::optional<unsigned> parseSpeed(std::string_view text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (std::find(kSpeeds.begin(), kSpeeds.end(), value) == kSpeeds.end()) return std::nullopt;
  return value;
}

Result<std::string> formDecode(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return http::percentDecode(plus);
}

}  // namespace

Result<MonitorTarget> parseMonitorQuery(std::string_view query) {
  const Error bad("bad request");
  std::optional<std::string> port, baud;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) return bad;
    if (*name == "port") port = *value;
    if (*name == "baud") baud = *value;
  }
  MonitorTarget target;
  if (!port || !matches(patterns().port, *port)) return bad;
  target.port = *port;
  if (baud) {
    auto speed = parseSpeed(*baud);
    if (!speed) return bad;
    target.baud = *speed;
  }
  return target;
}

Result<MonitorSend> parseMonitorSend(std::string_view body) {
  const Error bad("bad request");
  std::optional<json::Value> doc = json::parse(body);
  if (!doc) return bad;
  // Both members are needed: a body without the text to send is no request to send it, and a
  // null member counts as none.
  std::optional<std::string> port, data;
  auto text = [](std::optional<std::string>& out) {
    return [&out](const json::Value& v) {
      if (v.isNull())
        out.reset();
      else if (v.isString())
        out = v.text();
      else
        return false;
      return true;
    };
  };
  if (!json::readMembers(*doc, {{"port", text(port)}, {"data", text(data)}}) || !port || !data)
    return bad;
  MonitorSend out{std::move(*port), std::move(*data)};
  if (!matches(patterns().port, out.port) || out.data.size() > kMaxSendBytes) return bad;
  return out;
}

std::string openEvent(const std::string& port, unsigned baud) {
  return json::Event::open(port, baud).line();
}

std::string serialEvent(std::string_view text) { return json::Event::serial(text).line(); }

std::string doneEvent(std::string_view error) { return json::Event::failed(error).line(); }

void MonitorHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  if (r.method == "GET") return stream(w, r);
  if (r.method == "POST") return send(w, r);
  http::writeError(w, 405, "GET or POST only");
}

void MonitorHandler::send(http::ResponseWriter& w, http::Request& r) const {
  auto req = parseMonitorSend(r.body);
  if (!req) return http::writeError(w, 400, "bad request");
  switch (owner_->send(req->port, req->data)) {
    case serial::SendResult::queued: {
      std::string answer;
      json::ObjectWriter(answer).flag("ok", true).close();
      return http::writeJSON(w, answer);
    }
    case serial::SendResult::noMonitor:
      return http::writeError(w, 409, "no monitor on that port");
    case serial::SendResult::notReading:
      return http::writeError(w, 503, "the board is not reading");
  }
}

void MonitorHandler::stream(http::ResponseWriter& w, http::Request& r) const {
  auto target = parseMonitorQuery(r.query);
  if (!target) return http::writeError(w, 400, "bad request");
  auto opened = owner_->openReader(target->port, target->baud);
  if (!opened && opened.error().busy) return http::writeError(w, 409, "busy");
  w.header().set("Content-Type", "application/x-ndjson");
  // Every piece goes out at once; a failed write means the client has gone.
  auto emit = [&](const std::string& lines) { return w.write(lines) && w.flush(); };
  if (!opened) {
    const serial::OpenRefusal& why = opened.error();
    if (why.inUse) {
      emit(doneEvent(doctor::monitorInUseSentence(target->port,
                                                  doctor::lookUpHolder(holderOf_, target->port))));
      return;
    }
    emit(doneEvent(why.sentence));
    return;
  }
  std::shared_ptr<serial::PortReader> monitor = std::move(*opened);
  // The client leaving or the program stopping ends the wait at once; the port closes on every
  // way out.
  auto hook = r.ctx->onDone([monitor] { monitor->interrupt(); });
  Defer unhook([&] {
    r.ctx->removeOnDone(hook);
    monitor->close();
  });
  if (!emit(openEvent(target->port, target->baud))) return;

  using Clock = std::chrono::steady_clock;
  serial::LineSplitter splitter;
  Clock::time_point lastByte{};
  std::vector<std::string> lines;
  for (;;) {
    std::optional<Clock::time_point> until;
    if (splitter.hasPartial()) until = lastByte + kPartialLineWait;
    serial::PortReader::Read read = monitor->next(until);
    if (r.ctx->done()) return;
    lines.clear();
    if (!read.bytes.empty()) {
      splitter.feed(read.bytes, lines);
      lastByte = Clock::now();
    } else if (until && Clock::now() >= *until) {
      splitter.takePartial(lines);
    }
    if (read.ended) splitter.takePartial(lines);
    std::string out;
    for (const std::string& line : lines) out += serialEvent(line);
    if (read.ended) out += doneEvent(*read.ended);
    if (!out.empty() && !emit(out)) return;
    if (read.ended) return;
  }
}

}  // namespace tw
