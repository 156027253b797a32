// The real Env: each call goes to the platform function of the same name.
#include "platform/env.h"

#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/https_get.h"
#include "platform/random.h"
#include "platform/std_streams.h"
#include "platform/system.h"

namespace tw::platform {
namespace {

class RealEnv final : public Env {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Result<ChildProcess> startChild(const std::string& exe, const std::vector<std::string>& args,
                                  Output output) override {
    // Handing over *this lets the start code launch its pipe threads through startThread below, so
    // they fail with the same text.
    return ChildProcess::start(exe, args, output, *this);
  }
  std::thread startThread(std::function<void()> fn) override {
    // Only the text changes: the rethrown error keeps the original code, so a caller can still
    // tell the cause. Other exceptions, such as a failed allocation, pass through as they are.
    try {
      return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "could not start a thread");
    }
  }
  Status makeDirs(const std::string& path, unsigned mode) override {
    // The platform:: prefix is needed here and in the forwards below: without it the name would
    // find this member, and the call would recurse.
    return platform::makeDirs(path, mode);
  }
  Status writeWholeFile(const std::string& path, std::string_view content, unsigned mode) override {
    return platform::writeWholeFile(path, content, mode);
  }
  Status replaceFile(const std::string& from, const std::string& to) override {
    return platform::replaceFile(from, to);
  }
  Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                  std::uint64_t cap, const std::vector<std::string>& certStores) override {
    return platform::httpsGet(ctx, url, path, cap, certStores);
  }
  Status randomBytes(unsigned char* buf, std::size_t n) override {
    return platform::randomBytes(buf, n);
  }
  void writeStdout(std::string_view bytes) override { platform::writeStdout(bytes); }
  Result<SerialHandle, SerialOpenError> openSerial(const std::string& port) override {
    return platform::openSerial(port);
  }
  SystemRoots roots() override {
    SystemRoots roots;
    // The folder fields keep the defaults of SystemRoots; only the process id has to be looked up.
    roots.selfPid = processId();
    return roots;
  }
};

}  // namespace

Env& realEnv() {
  // Built on the first call; C++ guards this initialization, so threads that race to be first
  // still get one object.
  static RealEnv env;
  return env;
}

}  // namespace tw::platform
