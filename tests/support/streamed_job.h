// A job's request and its event stream as the end-to-end tests send and read them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/version.h"
#include "support/http_client.h"
#include "support/job_events.h"
#include "support/service.h"

namespace twtest {

// s as a JSON string, quotes included, for building request bodies.
inline std::string jsonString(const std::string& s) {
  return boost::json::serialize(boost::json::value(s));
}

// A POST of a JSON body to path from the program's own origin, with the guard's marker unless
// marker is false, that closes the connection after the answer.
inline std::string jsonPost(const std::string& path, const std::string& body, bool marker = true) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + kServiceHost +
                    "\r\nOrigin: " + kServiceOrigin + "\r\n";
  if (marker) req += std::string(tw::kMarkerHeader) + ": " + tw::kMarker + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  return req;
}

// A job whose stream the test reads as it arrives: request goes out at once, and the answer's
// head is read before the constructor returns.
class StreamedJob {
 public:
  explicit StreamedJob(const std::string& request) : c_(kServicePort) {
    c_.send(request);
    head_ = c_.readHead(std::chrono::seconds(10));
  }
  const HttpResponse& head() const { return head_; }
  // Reads events until one satisfies pred; that one is returned.
  template <class Pred>
  std::optional<Event> until(Pred pred,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = c_.readBodyLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      events.push_back(parseEvent(*line));
      if (pred(events.back())) return events.back();
    }
    return std::nullopt;
  }
  // Reads to the end of the stream, each line within limit of the one before.
  std::vector<Event> rest(std::chrono::milliseconds limit) {
    while (auto line = c_.readBodyLine(limit)) events.push_back(parseEvent(*line));
    return events;
  }
  void close() { c_.close(); }

  std::vector<Event> events;

 private:
  HttpConnection c_;
  HttpResponse head_;
};

}  // namespace twtest
