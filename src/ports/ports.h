// The port listing behind GET /ports: makes sure the Arduino CLI is installed, runs its board
// list, and answers with the serial ports, their USB ids and chips, and the boards the CLI
// recognises on them. Nothing is kept between requests; any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "console/console.h"
#include "doctor/port_memory.h"
#include "service/http.h"
#include "toolchain/toolchain.h"

namespace tw {

// One port as the service reports it; empty members other than Address and Label are left out.
struct portInfo {
  std::string Address;
  std::string Label;
  std::string Board;
  std::string FQBN;
  std::string VID;
  std::string PID;
  std::string Chip;
};

// The error of a board list whose output parsePortsOK does not take.
inline constexpr const char* kUnexpectedAnswer = "unexpected answer from Arduino CLI";

// Reads the board list's standard output: an object with "detected_ports", a bare list, "{}" or
// null. Any other output fails with kUnexpectedAnswer.
Result<std::vector<portInfo>> parsePortsOK(std::string_view output);

// The success answer's compact JSON text: {"ok":true,"ports":[...]}.
std::string portsJSON(const std::vector<portInfo>& ports);

// The handler of "/ports": the same for every method; reads only the request's context. It
// installs the CLI and runs the board list through the toolchain it was built with. Whatever goes
// wrong, a thread or a child that cannot be started included, the answer is JSON, and the
// failure is printed on the console as one "  x " line.
class PortsHandler {
 public:
  struct Options {
    // The time one listing may take, CLI installation included.
    std::chrono::milliseconds timeout{std::chrono::seconds(90)};
    // Where a successful listing's port addresses are kept for the host checks, when set; it
    // must outlive the handler.
    doctor::PortMemory* memory = nullptr;
  };

  // The toolchain and the console must outlive the handler and its copies.
  PortsHandler(Toolchain& toolchain, Console& console, Options options)
      : toolchain_(&toolchain), console_(&console), options_(options) {}
  void operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The ports, or the failure message.
  Result<std::vector<portInfo>> listPorts(http::Request& r) const;

  Toolchain* toolchain_;
  Console* console_;
  Options options_;
};

}  // namespace tw
