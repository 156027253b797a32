// The platform-independent half of the process layer: capturing a command's output, and the
// system's launcher.
#include "platform/process.h"

#include <cstdio>
#include <system_error>

namespace tw::platform {
namespace {

// The last part of a path, for texts that name a program.
std::string fileName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends data to tail and keeps only its last kCaptureErrTail bytes.
void appendTail(std::string& tail, const char* data, std::size_t size) {
  if (size >= kCaptureErrTail) {
    tail.assign(data + size - kCaptureErrTail, kCaptureErrTail);
    return;
  }
  tail.append(data, size);
  if (tail.size() > kCaptureErrTail) tail.erase(0, tail.size() - kCaptureErrTail);
}

}  // namespace

std::string exitStatusText(unsigned long code) {
  char buf[40];
  if (code < 65536) {
    std::snprintf(buf, sizeof buf, "exit status %lu", code);
  } else {
    std::snprintf(buf, sizeof buf, "exit status 0x%lx", code);
  }
  return buf;
}

const Launcher& systemLauncher() {
  static const Launcher launcher{
      ChildProcess::start,
      [](std::function<void()> fn) {
        try {
          return std::thread(std::move(fn));
        } catch (const std::system_error& e) {
          throw std::system_error(e.code(), "could not start a thread");
        }
      },
  };
  return launcher;
}

Status runCaptureInto(const Context::Ptr& ctx, const std::string& exe,
                      const std::vector<std::string>& args, Captured& got, const Launcher& launch) {
  got = {};
  if (ctx->done()) return Error(ctx->err());
  auto child = launch.startChild(exe, args, Output::separate);
  if (!child) return child.error();
  // Kills at once if ctx ended meanwhile; the child then dies before it prints much.
  KillWhenDone killer(ctx, *child);

  char buf[65536];
  Status failed;
  for (;;) {
    auto r = child->read(buf, sizeof buf);
    if (!r) {
      failed = r.error();
      child->kill();
      break;
    }
    if (r->kind == ReadResult::Kind::end) break;
    if (r->kind != ReadResult::Kind::data) continue;
    if (r->stream == Stream::err) {
      appendTail(got.err, buf, r->size);
      continue;
    }
    if (r->size > kCaptureOutMax - got.out.size()) {
      // More than any answer we parse: stop the child rather than hold whatever it writes.
      got.out.append(buf, kCaptureOutMax - got.out.size());
      failed = Error(fileName(exe) + " wrote more than " +
                     std::to_string(kCaptureOutMax / (1024 * 1024)) + " MiB");
      child->kill();
      break;
    }
    got.out.append(buf, r->size);
  }
  auto code = child->wait();
  if (!failed) return failed;
  if (!code) return code.error();
  if (*code != 0) return Error(exitStatusText(static_cast<unsigned long>(*code)));
  return okStatus();
}

Result<Captured> runCapture(const Context::Ptr& ctx, const std::string& exe,
                            const std::vector<std::string>& args, const Launcher& launch) {
  Captured got;
  if (Status s = runCaptureInto(ctx, exe, args, got, launch); !s) return s.error();
  return got;
}

}  // namespace tw::platform
