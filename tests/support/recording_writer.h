// A ResponseWriter that records what a handler did, for testing handlers without a server:
// the headers as they stood at the first write (or at the end), the status, the body and how
// often the handler flushed.
#pragma once

#include <string>
#include <string_view>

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
    return !failWrites;
  }
  bool flush() override {
    send();
    ++flushes;
    return !failWrites;
  }
  // The status the client would see (200 when the handler set none).
  int code() const { return status == 0 ? 200 : status; }
  // The headers that went out: frozen at the first write or flush.
  const tw::http::Headers& sentHeaders() const { return sent ? frozen : headers; }

  tw::http::Headers headers;
  int status = 0;
  std::string body;
  int flushes = 0;
  bool failWrites = false;

 private:
  void send() {
    if (!sent) frozen = headers;
    sent = true;
  }
  bool sent = false;
  tw::http::Headers frozen;
};

}  // namespace twtest
