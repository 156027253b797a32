// A job's event stream as a test reads it back: one Event per line, with its raw text and its
// decoded members, and the step names and log texts in the order they came. Header-only; any
// thread.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace twtest {

// The failure of a job that the program's stop ended.
inline const std::string kStoppedSentence =
    "Tarnwick was stopped before the job ended. Start it again and press Compile & Flash.";

// One event line as received, and its decoded members (empty when the line is not an object).
struct Event {
  std::string raw;
  boost::json::object obj;
  std::string str(const char* key) const {
    auto* v = obj.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  std::optional<bool> flag(const char* key) const {
    auto* v = obj.if_contains(key);
    if (v && v->is_bool()) return v->as_bool();
    return std::nullopt;
  }
  std::string t() const { return str("t"); }
};

inline Event parseEvent(const std::string& raw) {
  Event e;
  e.raw = raw;
  boost::json::error_code ec;
  auto v = boost::json::parse(raw, ec);
  if (!ec && v.is_object()) e.obj = v.as_object();
  return e;
}

inline std::vector<Event> parseEvents(const std::string& body) {
  std::vector<Event> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) out.push_back(parseEvent(line));
  return out;
}

// The "s" of every step event, in order.
inline std::vector<std::string> steps(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.t() == "step") out.push_back(e.str("s"));
  return out;
}

// The "m" of every log event, in order.
inline std::vector<std::string> logs(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.t() == "log") out.push_back(e.str("m"));
  return out;
}

}  // namespace twtest
