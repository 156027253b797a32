// The platform-independent half of the process layer: running a command to its end and
// capturing its output.
#include "platform/process.h"

#include <cstdio>
#include <system_error>

#include "platform/env.h"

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

Status runChild(const Context::Ptr& ctx, const std::string& exe,
                const std::vector<std::string>& args, Output output, Env& env,
                const ReadChildFn& read) {
  if (ctx->done()) return Error(ctx->err());
  auto child = env.startChild(exe, args, output);
  if (!child) return child.error();
  // Kills at once if ctx ended meanwhile; the child then dies before it prints much. Killing
  // ends the pipes (or, for a process that left the group, the exit grace does), so read always
  // finishes.
  KillWhenDone killer(ctx, *child);
  Status readStatus = read(*child);
  if (!readStatus) child->kill();
  auto code = child->wait();
  if (!readStatus) return readStatus;
  if (!code) return code.error();
  if (*code != 0) return Error(exitStatusText(static_cast<unsigned long>(*code)));
  return okStatus();
}

Status runCaptureInto(const Context::Ptr& ctx, const std::string& exe,
                      const std::vector<std::string>& args, Captured& got, Env& env) {
  got = {};
  return runChild(ctx, exe, args, Output::separate, env, [&](ChildProcess& child) -> Status {
    char buf[65536];
    for (;;) {
      auto r = child.read(buf, sizeof buf);
      if (!r) return r.error();
      if (r->kind == ReadResult::Kind::end) return okStatus();
      if (r->kind != ReadResult::Kind::data) continue;
      if (r->stream == Stream::err) {
        appendTail(got.err, buf, r->size);
        continue;
      }
      if (r->size > kCaptureOutMax - got.out.size()) {
        // More than any answer we parse: stop the child rather than hold whatever it writes.
        got.out.append(buf, kCaptureOutMax - got.out.size());
        return Error(fileName(exe) + " wrote more than " +
                     std::to_string(kCaptureOutMax / (1024 * 1024)) + " MiB");
      }
      got.out.append(buf, r->size);
    }
  });
}

Result<Captured> runCapture(const Context::Ptr& ctx, const std::string& exe,
                            const std::vector<std::string>& args, Env& env) {
  Captured got;
  if (Status s = runCaptureInto(ctx, exe, args, got, env); !s) return s.error();
  return got;
}

}  // namespace tw::platform
