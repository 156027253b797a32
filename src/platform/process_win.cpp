// Windows child processes: CreateProcess with a process group of its own
// (CREATE_NEW_PROCESS_GROUP, so a console Ctrl+C does not reach it) inside a job object that
// kills the whole tree, standard input from NUL, output through anonymous pipes, and an explicit
// list of the only handles it inherits. Anonymous pipes cannot be polled, so one thread per pipe
// reads into a queue that read() takes from.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/defer.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/win_text.h"

namespace tw::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often read() looks for the child's exit while it waits for output.
constexpr std::chrono::milliseconds kExitCheckInterval{50};
constexpr DWORD kChunk = 64 * 1024;
// At most this much of a child's output waits for read(), as a Linux pipe holds at most its
// buffer: beyond it the pipe threads stop reading, the pipe fills, and the child waits on its
// write, so a client that reads slowly costs no memory.
constexpr std::size_t kQueueLimit = 4 * kChunk;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// One argument quoted the way the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

// What the pipe threads hand to read(); shared with them, since a pipe thread can outlive its
// ChildProcess when something outside the job still holds the pipe.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  struct Chunk {
    Stream stream;
    std::string data;
    std::size_t taken = 0;
  };
  std::deque<Chunk> chunks;
  std::size_t queued = 0;  // bytes in chunks not yet taken
  int openPipes = 0;
  std::optional<Error> failure;
  // Nobody reads any more (reading ended, or the ChildProcess is gone): a pipe thread drops what
  // it reads and ends, so that a process outside the job that goes on writing fills no memory.
  bool abandoned = false;
};

void pumpPipe(std::shared_ptr<Inbox> inbox, HANDLE pipe, Stream stream) {
  std::string buf(kChunk, '\0');
  for (;;) {
    {
      // No more is read while the queue is full; read() makes room, and abandoning ends it.
      std::unique_lock lock(inbox->mu);
      inbox->cv.wait(lock, [&] { return inbox->abandoned || inbox->queued < kQueueLimit; });
    }
    DWORD n = 0;
    BOOL ok = ::ReadFile(pipe, buf.data(), kChunk, &n, nullptr);
    if (!ok || n == 0) {
      DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      std::lock_guard lock(inbox->mu);
      if (!ok && err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF && !inbox->failure)
        inbox->failure = winError("could not read the output of a child process", err);
      --inbox->openPipes;
      inbox->cv.notify_all();
      break;
    }
    std::lock_guard lock(inbox->mu);
    if (inbox->abandoned) {
      --inbox->openPipes;
      break;
    }
    inbox->chunks.push_back({stream, std::string(buf.data(), n)});
    inbox->queued += n;
    inbox->cv.notify_all();
  }
  ::CloseHandle(pipe);
}

// The system's shortage in plain words, which the user can act on, or else its own text.
Error startFailure(const std::string& exe, DWORD err) {
  switch (err) {
    case ERROR_TOO_MANY_OPEN_FILES:
      return Error(ErrorKind::noResources, "too many open files");
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
      return Error(ErrorKind::noResources, "too many processes");
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return Error(ErrorKind::noResources, "out of memory");
    default:
      return winError("could not start " + exe, err);
  }
}

// The child's standard handles: input from NUL, output (and its errors, when separate) into
// pipes whose read ends stay here.
struct ChildHandles {
  Handle nul, outRead, outWrite, errRead, errWrite;
};

// Zero on success, else the system's error code.
DWORD makeHandles(ChildHandles& h, Output output) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return ::GetLastError();
  h.outRead.h = r;
  h.outWrite.h = w;
  if (output == Output::separate) {
    if (!::CreatePipe(&r, &w, &inherit, 0)) return ::GetLastError();
    h.errRead.h = r;
    h.errWrite.h = w;
  }
  // Our ends stay here.
  ::SetHandleInformation(h.outRead.h, HANDLE_FLAG_INHERIT, 0);
  if (h.errRead.h) ::SetHandleInformation(h.errRead.h, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return ::GetLastError();
  h.nul.h = nul;
  return 0;
}

// The attribute list that makes the child inherit exactly the handles it is given, whatever else
// of ours is inheritable meanwhile.
class InheritList {
 public:
  InheritList() = default;
  ~InheritList() {
    if (attrs_) ::DeleteProcThreadAttributeList(attrs_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // Zero on success, else the system's error code. The handles must outlive the list's use.
  DWORD init(const ChildHandles& h) {
    list_[0] = h.nul.h;
    list_[1] = h.outWrite.h;
    list_[2] = h.errWrite.h ? h.errWrite.h : nullptr;
    DWORD listSize = h.errWrite.h ? 3 : 2;
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    buf_.resize(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return ::GetLastError();
    attrs_ = attrs;
    if (!::UpdateProcThreadAttribute(attrs_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_,
                                     listSize * sizeof(HANDLE), nullptr, nullptr))
      return ::GetLastError();
    return 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return attrs_; }

 private:
  HANDLE list_[3] = {};
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs_ = nullptr;
};

std::wstring commandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, widen(exe));
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  return cmd;
}

// A job that kills the whole tree when it is terminated or its last handle closes; null when the
// system gives none.
HANDLE makeKillJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

}  // namespace

struct ChildProcess::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  bool ended = false;  // read() has returned end

  std::mutex mu;  // guards the fields below and every termination
  std::atomic<bool> leaderExited{false};
  bool reaped = false;
  bool killRequested = false;
  int code = 0;

  // Reader-only. Once the reader has noticed the exit (exitSeen): when reading ends, and how
  // many bytes the pipe threads had queued at that moment, which are read whatever the time.
  bool exitSeen = false;
  Clock::time_point readUntil{};
  std::size_t owed = 0;

  ~State() {
    abandon();
    if (job) ::CloseHandle(job);  // kill-on-close: ends whatever of the tree is left
    if (process) ::CloseHandle(process);
  }

  void abandon() {
    std::lock_guard lock(inbox->mu);
    inbox->abandoned = true;
    inbox->chunks.clear();
    inbox->queued = 0;
    inbox->cv.notify_all();
  }

  void killTreeLocked() const {
    if (job)
      ::TerminateJobObject(job, 1);
    else
      ::TerminateProcess(process, 1);
  }

  bool noteExit() {
    std::lock_guard lock(mu);
    if (leaderExited) return true;
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
    killTreeLocked();
    leaderExited = true;
    return true;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!s_) return;
  bool reaped;
  {
    std::lock_guard lock(s_->mu);
    reaped = s_->reaped;
  }
  if (!reaped) {
    kill();
    (void)wait();
  }
}

long ChildProcess::pid() const { return s_ ? static_cast<long>(s_->pid) : -1; }

Result<ChildProcess> ChildProcess::start(const std::string& exe,
                                         const std::vector<std::string>& args, Output output,
                                         Env& env) {
  ChildHandles h;
  if (DWORD err = makeHandles(h, output)) return startFailure(exe, err);
  InheritList inherit;
  if (DWORD err = inherit.init(h)) return startFailure(exe, err);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = h.nul.h;
  si.StartupInfo.hStdOutput = h.outWrite.h;
  si.StartupInfo.hStdError = h.errWrite.h ? h.errWrite.h : h.outWrite.h;
  si.lpAttributeList = inherit.get();
  std::wstring cmd = commandLine(exe, args);

  // The child starts suspended so that it is in the job before it can start children of its own.
  Handle job(makeKillJob());
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi))
    return startFailure(exe, ::GetLastError());
  Handle thread(pi.hThread);
  auto state = std::make_unique<State>();
  state->process = pi.hProcess;
  state->pid = pi.dwProcessId;
  if (job.h && ::AssignProcessToJobObject(job.h, pi.hProcess)) state->job = job.release();
  ::ResumeThread(thread.h);

  // The write ends close here, so the pipes end when the child's tree lets go of them.
  h.outWrite.reset();
  h.errWrite.reset();
  state->inbox->openPipes = h.errRead.h ? 2 : 1;
  // A pipe thread owns its handle once it runs. When one cannot start (no thread to spare), the
  // child goes (the ChildProcess kills and reaps it) and env's std::system_error passes on.
  ChildProcess child(std::move(state));
  auto pump = [&](Handle& pipe, Stream stream) {
    env.startThread([inbox = child.s_->inbox, h = pipe.h, stream] { pumpPipe(inbox, h, stream); })
        .detach();
    pipe.release();
  };
  pump(h.outRead, Stream::out);
  if (h.errRead.h) pump(h.errRead, Stream::err);
  return child;
}

Result<ReadResult> ChildProcess::read(char* buf, std::size_t size) {
  State& s = *s_;
  if (s.ended) return ReadResult{};
  Inbox& in = *s.inbox;
  auto end = [&] {
    s.ended = true;
    s.abandon();
    return ReadResult{};
  };
  for (;;) {
    // The exit is looked for on every round, so that output that never stops cannot hide it.
    if (!s.leaderExited) s.noteExit();
    std::unique_lock lock(in.mu);
    const Clock::time_point now = Clock::now();
    if (s.leaderExited && !s.exitSeen) {
      s.exitSeen = true;
      s.readUntil = now + kExitGrace;
      s.owed = 0;
      for (const auto& c : in.chunks) s.owed += c.data.size() - c.taken;
    }
    const bool graceOver = s.exitSeen && now >= s.readUntil && s.owed == 0;
    if (!in.chunks.empty() && !graceOver) {
      auto& c = in.chunks.front();
      std::size_t n = std::min(size, c.data.size() - c.taken);
      std::copy_n(c.data.data() + c.taken, n, buf);
      c.taken += n;
      Stream stream = c.stream;
      if (c.taken == c.data.size()) in.chunks.pop_front();
      s.owed -= std::min(s.owed, n);
      // Room again: a pipe thread waiting for it reads on.
      if (in.queued >= kQueueLimit && in.queued - n < kQueueLimit) in.cv.notify_all();
      in.queued -= n;
      return ReadResult{ReadResult::Kind::data, stream, n};
    }
    if (in.failure) {
      Error e = *in.failure;
      lock.unlock();
      kill();
      return e;
    }
    if (in.openPipes == 0) {
      lock.unlock();
      return end();
    }
    if (graceOver) {
      // Only a process outside the child's job can still hold a pipe, and whatever it writes is
      // no output of the command: stop reading, however much still arrives.
      lock.unlock();
      return end();
    }
    Clock::time_point until = s.exitSeen ? s.readUntil : now + kExitCheckInterval;
    in.cv.wait_until(lock, until);
  }
}

Result<int> ChildProcess::wait() {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return s.code;
  }
  if (::WaitForSingleObject(s.process, INFINITE) != WAIT_OBJECT_0)
    return winError("could not wait for a child process", ::GetLastError());
  std::lock_guard lock(s.mu);
  // Whatever the child left running in its job goes with it.
  s.killTreeLocked();
  s.leaderExited = true;
  DWORD code = 1;
  if (!::GetExitCodeProcess(s.process, &code))
    return winError("could not wait for a child process", ::GetLastError());
  s.reaped = true;
  // A child ended by kill() reports 1: TerminateJobObject and TerminateProcess give it that code.
  s.code = s.killRequested ? 1 : static_cast<int>(code);
  return s.code;
}

// Each child's job object ends its whole tree with the program: no guardian is needed.
void startChildGuardian() {}

void ChildProcess::kill() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return;
  s_->killRequested = true;
  s_->killTreeLocked();
}

}  // namespace tw::platform
