// The program's one way to the system: the clock, child processes and helper threads, the files it
// writes, HTTPS downloads, random bytes, standard output, serial ports and the folders where the
// system describes itself. main
// builds the real one (realEnv) once and hands it to every object that needs the system; those
// objects keep a reference, so it must outlive them. A test derives from EnvWrapper and overrides
// the one call it needs to change (a start that fails, a rename that fails, a clock it sets), and
// the wrapper passes every other call on to the Env it wraps. Every call may be made from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"
#include "platform/serial.h"

namespace tw::platform {

// Where the host checks and the port-holder finder read the system: the process table, the
// device tree, the device files, the account files and the udev rules folders. Tests hand in
// fixture trees with the same layout.
struct SystemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string etc = "/etc";
  std::vector<std::string> udevRules = {"/etc/udev/rules.d", "/lib/udev/rules.d",
                                        "/usr/lib/udev/rules.d"};
  // The program's own process: it and its descendants never count as another program.
  long selfPid = 0;
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The steady clock's time now.
  virtual std::chrono::steady_clock::time_point now() = 0;

  // Starts exe with args (not counting exe itself), as ChildProcess::start does (the real one
  // starts the child's pipe threads, where it needs some, through its own startThread); the
  // error is the start failure's text.
  virtual Result<ChildProcess> startChild(const std::string& exe,
                                          const std::vector<std::string>& args, Output output) = 0;

  // Starts a thread that runs fn. Throws std::system_error, as std::thread does, with "could
  // not start a thread" as its text when the system has no thread to spare.
  virtual std::thread startThread(std::function<void()> fn) = 0;

  // The file operations of files.h.
  virtual Status makeDirs(const std::string& path, unsigned mode) = 0;
  virtual Status writeWholeFile(const std::string& path, std::string_view content,
                                unsigned mode) = 0;
  virtual Status replaceFile(const std::string& from, const std::string& to) = 0;

  // One HTTPS GET into a file, as httpsGet of https_get.h does.
  virtual Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                          std::uint64_t cap, const std::vector<std::string>& certStores) = 0;

  // Fills buf with n bytes of the system's cryptographic random source.
  virtual Status randomBytes(unsigned char* buf, std::size_t n) = 0;

  // Writes all bytes to standard output, as writeStdout of std_streams.h does; may block as
  // long as the console does.
  virtual void writeStdout(std::string_view bytes) = 0;

  // Opens a serial port, as openSerial of serial.h does.
  virtual Result<SerialHandle, SerialOpenError> openSerial(const std::string& port) = 0;

  // The roots of the running system, with this process's id.
  virtual SystemRoots roots() = 0;
};

// The running system. The same object on every call; it lives until the program ends.
Env& realEnv();

// An Env that passes every call on to target, which must outlive it. A test derives from it and
// overrides only the calls it changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(&target) {}

  Env& target() const { return *target_; }

  std::chrono::steady_clock::time_point now() override { return target_->now(); }
  Result<ChildProcess> startChild(const std::string& exe, const std::vector<std::string>& args,
                                  Output output) override {
    return target_->startChild(exe, args, output);
  }
  std::thread startThread(std::function<void()> fn) override {
    return target_->startThread(std::move(fn));
  }
  Status makeDirs(const std::string& path, unsigned mode) override {
    return target_->makeDirs(path, mode);
  }
  Status writeWholeFile(const std::string& path, std::string_view content, unsigned mode) override {
    return target_->writeWholeFile(path, content, mode);
  }
  Status replaceFile(const std::string& from, const std::string& to) override {
    return target_->replaceFile(from, to);
  }
  Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                  std::uint64_t cap, const std::vector<std::string>& certStores) override {
    return target_->httpsGet(ctx, url, path, cap, certStores);
  }
  Status randomBytes(unsigned char* buf, std::size_t n) override {
    return target_->randomBytes(buf, n);
  }
  void writeStdout(std::string_view bytes) override { target_->writeStdout(bytes); }
  Result<SerialHandle, SerialOpenError> openSerial(const std::string& port) override {
    return target_->openSerial(port);
  }
  SystemRoots roots() override { return target_->roots(); }

 private:
  Env* target_;
};

}  // namespace tw::platform
