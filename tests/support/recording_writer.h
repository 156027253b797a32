// The one ResponseWriter double of the tests: it records what a handler did, for testing
// handlers without a server: the headers as they stood at the first write (or at the end), the
// status, the body, and every write and flush in order.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http.h"

namespace twtest {

class RecordingWriter : public tw::http::ResponseWriter {
 public:
  tw::http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0 && !sent) status = s;
  }
  bool write(std::string_view data) override {
    send();
    body.append(data);
    ops.push_back("write " + std::string(data));
    return !failWrites;
  }
  bool flush() override {
    send();
    ++flushes;
    ops.push_back("flush");
    return !failWrites;
  }
  bool drain() override {
    ops.push_back("drain");
    if (onDrain) onDrain();
    return !failWrites;
  }
  // The status the client would see (200 when the handler set none).
  int code() const { return status == 0 ? 200 : status; }
  // The headers that went out: frozen at the first write or flush.
  const tw::http::Headers& sentHeaders() const { return sent ? frozen : headers; }
  // What each write handed over, one entry per write.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& op : ops)
      if (op.rfind("write ", 0) == 0) out.push_back(op.substr(6));
    return out;
  }

  tw::http::Headers headers;
  int status = 0;
  std::string body;
  int flushes = 0;
  // "write <data>" for each write, "flush" for each flush, "drain" for each drain, in the order
  // called.
  std::vector<std::string> ops;
  // Makes every write and flush fail, as for a client that has gone.
  bool failWrites = false;
  // Runs in each drain, to see what the handler has done by then.
  std::function<void()> onDrain;

 private:
  void send() {
    if (!sent) frozen = headers;
    sent = true;
  }
  bool sent = false;
  tw::http::Headers frozen;
};

}  // namespace twtest
