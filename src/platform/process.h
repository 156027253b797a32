// Child processes. A child gets an argument vector (never a shell), standard input from the null
// device, the inherited environment and folder, no descriptors or handles other than its standard
// streams, and a process group of its own (POSIX) or a job object (Windows), so that a console
// interrupt does not reach it and killing it ends its whole tree.
//
// A ChildProcess owns its child: destroying it kills whatever still runs of the tree and reaps the
// child. read() and wait() belong to one thread at a time; kill() may be called from any thread,
// at any moment, also after the child has exited.
//
// The child dies with the program however the program ends, a kill included: through the job
// object on Windows, through a parent-death signal (SIGKILL) on Linux. On Linux that signal comes
// when the thread that started the child ends, so a ChildProcess must be destroyed (or waited
// for) on the thread that started it, as one kept on that thread's stack is. That signal reaches
// only the child itself; what it started in its group is ended by the child guardian
// (startChildGuardian) where main started one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tw::platform {

// Where the child's standard output and standard error go.
enum class Output {
  merged,    // both on one pipe, in the order written
  separate,  // one pipe each
};

// Which stream a piece of output came from; in Output::merged mode always out.
enum class Stream { out, err };

// Where children and their helper threads start (env.h).
class Env;

struct ReadResult {
  enum class Kind {
    data,  // size bytes of stream were read
    end,   // every pipe has ended; later reads return end at once
  };
  Kind kind = Kind::end;
  Stream stream = Stream::out;
  std::size_t size = 0;
};

class ChildProcess {
 public:
  // How long read() goes on once it has noticed that the child itself has exited (or was
  // killed) and has killed what was left of its process group. Only a process that left the
  // group (a daemon) can still hold the pipe then, and it may write for ever: reading ends this
  // long after the exit whatever still arrives. What was already in the pipes when the exit was
  // noticed is read whole all the same.
  static constexpr std::chrono::milliseconds kExitGrace{1000};

  // Starts exe with args (not counting exe itself). The error is the start failure's text. The
  // threads that read the pipes on Windows start through env's startThread; when one cannot
  // start, the child is killed and reaped and its std::system_error passes on.
  static Result<ChildProcess> start(const std::string& exe, const std::vector<std::string>& args,
                                    Output output, Env& env);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the whole tree if anything of it still runs, and reaps the child.
  ~ChildProcess();

  // Reads up to size bytes of output from whichever pipe has some, waiting until there are some
  // or every pipe has ended. When the child has exited, its leftover process group is killed,
  // and reading ends kExitGrace later even if the pipes have not ended, however much a process
  // outside the group still writes.
  Result<ReadResult> read(char* buf, std::size_t size);

  // Blocks until the child exits, kills what is left of its process group, reaps the child and
  // returns its exit code. A child ended by kill() reports 1; one ended by another signal reports
  // 128 + the signal number. Later calls return the same code.
  Result<int> wait();

  // Kills the child and everything in its process group. Safe from any thread; does nothing
  // once the child has been reaped.
  void kill();

  // The child's process id.
  long pid() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Starts the guardian of the program's children, where the system needs one: on Linux a small
// process forked from the program that learns each child's process group as the child starts
// and is reaped, and kills every group still listed once the program has died, however it died
// (a kill, the out-of-memory killer). The parent-death signal ends only the child itself; this
// ends what the child started in its group (compilers, an uploader that holds the port) within
// moments of the program's death. On Windows the job object does that, and this does nothing.
// Call it once, first thing in main, before any thread starts: the fork copies only the thread
// that calls it. Without the call (tests), or when the guardian cannot start, children run
// as before.
void startChildGuardian();

// Kills child when ctx ends, from construction on (at once when ctx has ended already) until
// destruction, on every way out. Declare it after the child, so that it goes first.
class KillWhenDone {
 public:
  KillWhenDone(const Context::Ptr& ctx, ChildProcess& child)
      : ctx_(ctx), id_(ctx->onDone([&child] { child.kill(); })) {}
  ~KillWhenDone() { ctx_->removeOnDone(id_); }
  KillWhenDone(const KillWhenDone&) = delete;
  KillWhenDone& operator=(const KillWhenDone&) = delete;

 private:
  Context::Ptr ctx_;
  Context::CallbackId id_;
};

// Reads a running child's output until it ends or fails. An error stops the run: the child is
// killed, and the error is the run's.
using ReadChildFn = std::function<Status(ChildProcess& child)>;

// The one way a command runs to its end: starts exe with args (not counting exe itself) through
// env, kills it (its whole group) when ctx ends, hands it to read, then waits for it. The
// error is ctx's text for an attempt made after ctx has ended (nothing is started), the start
// error, read's error (the child is killed first), the wait's error, or exitStatusText for a
// non-zero exit (a child killed because ctx ended reports exit code 1).
Status runChild(const Context::Ptr& ctx, const std::string& exe,
                const std::vector<std::string>& args, Output output, Env& env,
                const ReadChildFn& read);

// A captured command's standard output is kept up to kCaptureOutMax bytes: a child that writes
// more is killed and the run fails with "<file name of exe> wrote more than 4 MiB". Of its
// standard error, which callers never show, only the last kCaptureErrTail bytes are kept.
inline constexpr std::size_t kCaptureOutMax = 4 * 1024 * 1024;
inline constexpr std::size_t kCaptureErrTail = 4 * 1024;

struct Captured {
  std::string out;  // standard output, whole (at most kCaptureOutMax bytes)
  std::string err;  // the end of standard error (at most kCaptureErrTail bytes), apart
};

// Runs exe with args (not counting exe itself) bound to ctx, started through env, and captures
// its output. Errors:
// the start error's text; "exit status N" for a non-zero exit (exitStatusText); a child killed
// because ctx ended reports exit code 1; an attempt made after ctx has ended fails at once with
// ctx's error text, without starting anything; the over-long output's text above.
Result<Captured> runCapture(const Context::Ptr& ctx, const std::string& exe,
                            const std::vector<std::string>& args, Env& env);

// The same, but what the child wrote is left in out whatever the outcome, so that a caller can
// look at the partial output of a failed run.
Status runCaptureInto(const Context::Ptr& ctx, const std::string& exe,
                      const std::vector<std::string>& args, Captured& out, Env& env);

// "exit status " + the code, decimal below 65536, else lower-case hex with "0x".
std::string exitStatusText(unsigned long code);

}  // namespace tw::platform
