// The serial monitor behind /monitor. GET opens a port and streams what the board prints, one
// JSON event per line in the job stream's form ("application/x-ndjson", keys in ascending order,
// each batch flushed at once): {"baud":B,"port":P,"t":"open"} once the port is open, then
// {"m":TEXT,"t":"serial"} per line, and {"error":TEXT,"ok":false,"t":"done"} last when the
// monitor ends for any reason but the client leaving (or the program stopping). POST writes text
// to the open monitor of a port. The handler blocks for as long as the stream runs.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "doctor/upload_cause.h"
#include "monitor/port_owner.h"
#include "service/http.h"

namespace tw {

// How long a partial line waits after its last byte before it is sent as it is.
inline constexpr std::chrono::milliseconds kPartialLineWait{100};
// The most bytes one POST may send.
inline constexpr std::size_t kMaxSendBytes = 4096;

struct MonitorTarget {
  std::string port;
  unsigned baud = 115200;
};

// Reads "port=P&baud=B" (percent-decoded, "+" as a space; other names are ignored, the last of
// a repeated name counts): P must match the port pattern and B be one of the monitor's speeds
// (115200 when absent). An error for anything else.
Result<MonitorTarget> parseMonitorQuery(std::string_view query);

// A POST body {"port":P,"data":TEXT}, read by the member rules of base/json_read.h; bytes that
// are not UTF-8 fail it. An error when it does not decode, when either member is missing, null
// or not text, when the port does not match or when data holds more than kMaxSendBytes bytes.
struct MonitorSend {
  std::string port;
  std::string data;
};
Result<MonitorSend> parseMonitorSend(std::string_view body);

// One event line of the monitor stream, LF included.
std::string openEvent(const std::string& port, unsigned baud);
std::string serialEvent(std::string_view text);
std::string doneEvent(std::string_view error);

class MonitorHandler {
 public:
  // The owner must outlive the handler and its copies. holderOf, when set, names the program
  // that holds a port the monitor could not open because it is in use.
  explicit MonitorHandler(serial::PortOwner& owner, doctor::HolderLookup holderOf = {})
      : owner_(&owner), holderOf_(std::move(holderOf)) {}
  void operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  void stream(http::ResponseWriter& w, http::Request& r) const;
  void send(http::ResponseWriter& w, http::Request& r) const;
  serial::PortOwner* owner_;
  doctor::HolderLookup holderOf_;
};

}  // namespace tw
