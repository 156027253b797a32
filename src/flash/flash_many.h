// POST /flash-many: one job that compiles a sketch once and uploads it to several ports at once.
// It takes the same job slot as POST /flash and runs the same stages up to the compile; then
// every port gets its own uploader, at most kParallelUploads at a time, and the stream tells
// each port's lines, progress and end apart by their "port" member. One port's failure does not
// stop the others; closing the page stops them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/line.h"
#include "flash/flash_job.h"
#include "flash/job_stream.h"
#include "platform/env.h"
#include "service/http.h"

namespace tw::flash {

inline constexpr std::size_t kParallelUploads = 8;
// An uploader whose output stands still this long is killed: a board that hangs mid-upload must
// not hold the whole job.
inline constexpr std::chrono::minutes kUploadStall{2};

// The handler of "/flash-many", built from the same objects as FlashHandler: one compile, then
// an upload to each port of the request.
class FlashManyHandler : public JobHandlerBase {
 public:
  using JobHandlerBase::JobHandlerBase;
  void operator()(http::ResponseWriter& w, http::Request& r) const;
};

// Relays one port's uploader output to the job stream: each line as a log event, each download
// or write progress line as a progress event (thinned per item as the job stream thins them),
// both with "port". The events of one pipe read go to the stream as one piece when the read
// ends. One relay per uploader; its callbacks are called from one thread at a time.
class PortRelay {
 public:
  PortRelay(JobStream& stream, std::string port, platform::Env& env)
      : stream_(stream), port_(std::move(port)), thin_(env) {}
  LineBatchFn lineBatchFn() {
    return {[this](std::string_view line) { onLine(line); }, [this] { endRead(); }};
  }

 private:
  void onLine(std::string_view line);
  void endRead();

  JobStream& stream_;
  const std::string port_;
  ProgressThinner thin_;
  std::string batch_;  // the events of the current read's lines
};

// The done event's message when some ports failed: "N of M boards failed: P1, P2." with the
// failed ports in the order given.
std::string boardsFailed(const std::vector<std::string>& failed, std::size_t total);

}  // namespace tw::flash
