// Relay benchmark: how fast the flash job's event stream carries a CLI child's output to the
// HTTP client, and what that costs the program, against the same child read by a plain pipe
// reader in the same run. Two jobs run through the real binary with relay_emitter standing in
// for the Arduino CLI: a compile that prints RELAY_BENCH_LINES log lines (default 200000) as
// fast as it can, and a board package download that prints RELAY_BENCH_RATE progress lines
// per second (default 100000) for RELAY_BENCH_SECONDS (default 3). Prints figures and ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/service.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPort = twtest::kServicePort;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Starts exe with its standard output and error on one pipe; returns the read end.
pid_t spawnPiped(const std::string& exe, std::vector<std::string> args, int& readFd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  args.insert(args.begin(), exe);
  auto argv = argvOf(args);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) die("spawn " + exe);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  readFd = p[0];
  return pid;
}

struct PipeRun {
  long lines = 0;
  double seconds = 0;
  double cpu = 0;  // of the reading thread
};

// The plain pipe reader: reads the child's output in 64 KiB pieces and counts the non-empty
// pieces between CR and LF bytes.
PipeRun readPlain(const std::string& exe, const std::vector<std::string>& args) {
  int fd;
  double t0 = now(), c0 = threadCPU();
  pid_t pid = spawnPiped(exe, args, fd);
  PipeRun r;
  static char buf[65536];
  bool inLine = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n' || c == '\r') {
        if (inLine) ++r.lines;
        inLine = false;
      } else {
        inLine = true;
      }
    }
  }
  if (inLine) ++r.lines;
  ::close(fd);
  int status;
  waitpid(pid, &status, 0);
  r.seconds = now() - t0;
  r.cpu = threadCPU() - c0;
  return r;
}

struct Job {
  long logs = 0, progress = 0, other = 0;
  double firstLog = 0, lastLog = 0, firstProgress = 0, lastProgress = 0;
  double seconds = 0;
  std::string done;
};

// What the reader keeps of the event being read: its last bytes, enough to tell its kind, since
// keys stand in byte order, so "t" is last in log and progress events).
struct LineTail {
  char bytes[48];
  std::size_t size = 0;
  void add(const char* p, std::size_t n) {
    if (n >= sizeof bytes) {
      std::memcpy(bytes, p + n - sizeof bytes, sizeof bytes);
      size = sizeof bytes;
      return;
    }
    if (size + n > sizeof bytes) {
      const std::size_t keep = sizeof bytes - n;
      std::memmove(bytes, bytes + size - keep, keep);
      size = keep;
    }
    std::memcpy(bytes + size, p, n);
    size += n;
  }
  bool endsWith(std::string_view s) const {
    return size >= s.size() && std::memcmp(bytes + size - s.size(), s.data(), s.size()) == 0;
  }
};

// Sends one POST /flash and reads the event stream to its end as cheaply as curl does: 64 KiB
// reads, the chunk framing taken off, events found with memchr and told apart by their last
// bytes; nothing is copied but a few bytes of the event under way.
// With pauseSeconds, the client reads nothing for that long after its request, as a page that
// stops reading would, then reads the rest.
Job runJob(const std::string& fqbn, double pauseSeconds = 0) {
  std::string body = "{\"code\":\"void setup(){}\",\"fqbn\":\"" + fqbn + "\",\"upload\":false}";
  std::string req =
      "POST /flash HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: http://127.0.0.1:47210\r\n"
      "X-Tarnwick: 1\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = twtest::connectLoopback(kPort);
  if (fd < 0) die("connect");
  double t0 = now();
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) die("send");
  if (pauseSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
  Job job;
  std::string head;      // the response header, until its end is in
  std::string sizeLine;  // a chunk-size line (or the CRLF after a chunk's data) under way
  bool headDone = false;
  std::size_t chunkLeft = 0;
  bool ended = false;
  LineTail tail;
  static char buf[65536];
  auto event = [&](double t) {
    if (tail.endsWith("\"t\":\"log\"}")) {
      if (job.logs++ == 0) job.firstLog = t;
      job.lastLog = t;
    } else if (tail.endsWith("\"t\":\"progress\"}")) {
      if (job.progress++ == 0) job.firstProgress = t;
      job.lastProgress = t;
    } else {
      ++job.other;
      job.done.assign(tail.bytes, tail.size);  // the last one is the done event
    }
    tail.size = 0;
  };
  auto data = [&](const char* p, std::size_t n, double t) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const std::size_t len = nl ? std::size_t(nl - p) : n;
      tail.add(p, len);
      if (!nl) return;
      event(t);
      p = nl + 1;
      n -= len + 1;
    }
  };
  while (!ended) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const double t = now();
    const char* p = buf;
    std::size_t n = std::size_t(got);
    if (!headDone) {
      head.append(p, n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headDone = true;
      const std::size_t used = n - (head.size() - (end + 4));
      p += used;
      n -= used;
    }
    while (n > 0 && !ended) {
      if (chunkLeft > 0) {
        const std::size_t take = std::min(chunkLeft, n);
        data(p, take, t);
        p += take;
        n -= take;
        chunkLeft -= take;
        continue;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      if (!nl) {
        sizeLine.append(p, n);
        break;
      }
      sizeLine.append(p, std::size_t(nl - p));
      n -= std::size_t(nl - p) + 1;
      p = nl + 1;
      if (!sizeLine.empty() && sizeLine.back() == '\r') sizeLine.pop_back();
      if (sizeLine.empty()) continue;  // the CRLF that ends a chunk's data
      chunkLeft = std::stoul(sizeLine, nullptr, 16);
      sizeLine.clear();
      if (chunkLeft == 0) ended = true;
    }
  }
  ::close(fd);
  job.seconds = now() - t0;
  return job;
}

// One copy of the program, started on the data folder with the emitter as its CLI, and the two
// jobs through it.
struct ProgramRun {
  Job logJob, progressJob;
  double cpuLog = 0, cpuProgress = 0;  // tarnwick's, all threads, children not counted
  long idleKiB = 0, afterLogKiB = 0, afterProgressKiB = 0;  // VmHWM
  PipeRun curlLog;  // the log flood read by curl -N, its lines counted
  double cpuCurl = 0;
  long stalledKiB = 0;  // VmHWM (reset before it) of a log flood whose client paused 3 s
};

// Resets the process's resident high-water mark, so that VmHWM shows the peak from here on.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

ProgramRun runProgram(const std::string& tarnwick) {
  // The program's console is read until the banner shows that this copy holds the port (a
  // machine shared with test runs may have another copy there), then drained and thrown away.
  int stdinPipe[2];
  if (pipe2(stdinPipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdinPipe[0], 0);
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  std::vector<std::string> targs{tarnwick};
  auto targv = argvOf(targs);
  pid_t app;
  if (posix_spawn(&app, tarnwick.c_str(), &fa, nullptr, targv.data(), environ) != 0)
    die("spawn tarnwick");
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(stdinPipe[0]);
  const int consoleFd = outPipe[0];
  std::string console;
  while (console.find("Running at http://127.0.0.1:47210") == std::string::npos) {
    char c[4096];
    ssize_t n = ::read(consoleFd, c, sizeof c);
    if (n > 0) console.append(c, std::size_t(n));
    if (n <= 0 || console.find("already running") != std::string::npos) {
      std::fprintf(stderr, "relay_bench: tarnwick did not start:\n%s\n", console.c_str());
      kill(app, SIGKILL);
      std::exit(1);
    }
  }
  std::thread drain([consoleFd] {
    char c[4096];
    while (::read(consoleFd, c, sizeof c) > 0) {
    }
  });
  ProgramRun r;
  r.idleKiB = twtest::procStatusKiB(app, "VmHWM");
  double cpu0 = twtest::procCPUSeconds(app);
  r.logJob = runJob("bench:flood:x");
  double cpu1 = twtest::procCPUSeconds(app);
  r.afterLogKiB = twtest::procStatusKiB(app, "VmHWM");
  r.progressJob = runJob("bench:tools:x");
  double cpu2 = twtest::procCPUSeconds(app);
  r.afterProgressKiB = twtest::procStatusKiB(app, "VmHWM");
  r.cpuLog = cpu1 - cpu0;
  r.cpuProgress = cpu2 - cpu1;
  // The same log flood through curl, which writes each piece it reads to its output at once.
  const std::string body =
      "{\"code\":\"void setup(){}\",\"fqbn\":\"bench:flood:x\",\"upload\":false}";
  r.curlLog = readPlain("/usr/bin/curl", {"-sN", "-H", "Origin: http://127.0.0.1:47210", "-H",
                                          "X-Tarnwick: 1", "-H", "Content-Type: application/json",
                                          "--data-binary", body, "http://127.0.0.1:47210/flash"});
  r.cpuCurl = twtest::procCPUSeconds(app) - cpu2;
  // A client that stops reading: the job waits on the full queue instead of piling events up.
  resetPeak(app);
  (void)runJob("bench:flood:x", 3.0);
  r.stalledKiB = twtest::procStatusKiB(app, "VmHWM");
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  drain.join();
  ::close(consoleFd);
  ::close(stdinPipe[1]);
  return r;
}

void report(const std::string& name, const PipeRun& pipeLog, const PipeRun& pipeProgress,
            const ProgramRun& run) {
  const Job& logJob = run.logJob;
  const Job& progressJob = run.progressJob;
  const double pipeLogRate = double(pipeLog.lines) / pipeLog.seconds;
  const double logSpan = logJob.lastLog - logJob.firstLog;
  const double relayLogRate = logSpan > 0 ? double(logJob.logs) / logSpan : 0;
  const double progressSpan = progressJob.lastProgress - progressJob.firstProgress;
  const double pipeProgressRate = double(pipeProgress.lines) / pipeProgress.seconds;
  const double progressRate = progressSpan > 0 ? double(progressJob.progress) / progressSpan : 0;
  // One item: at most one event per 700 ms, plus the first and the final "100.00%" line.
  const double allowedEvents = progressSpan / 0.7 + 2;

  std::printf("%s\n", name.c_str());
  std::printf("log flood (compile)\n");
  std::printf("  plain pipe reader    %9ld lines  %8.3f s  %12.0f lines/s  cpu %.3f s\n",
              pipeLog.lines, pipeLog.seconds, pipeLogRate, pipeLog.cpu);
  std::printf("  relayed over HTTP    %9ld events %8.3f s  %12.0f events/s cpu %.3f s (tarnwick)\n",
              logJob.logs, logSpan, relayLogRate, run.cpuLog);
  std::printf("  done event: %s\n", logJob.done.c_str());
  std::printf("progress download (core install)\n");
  std::printf("  plain pipe reader    %9ld lines  %8.3f s  %12.0f lines/s  cpu %.3f s\n",
              pipeProgress.lines, pipeProgress.seconds, pipeProgressRate, pipeProgress.cpu);
  std::printf("  relayed over HTTP    %9ld events %8.3f s  %12.2f events/s cpu %.3f s (tarnwick)\n",
              progressJob.progress, progressSpan, progressRate, run.cpuProgress);
  std::printf("  done event: %s\n", progressJob.done.c_str());
  std::printf(
      "peak resident memory of tarnwick: idle %ld KiB, after the log flood %ld KiB, after the "
      "download %ld KiB\n",
      run.idleKiB, run.afterLogKiB, run.afterProgressKiB);
  std::printf("log flood through curl -N\n");
  std::printf("  %9ld lines (events) %8.3f s  %12.0f events/s  cpu %.3f s (tarnwick)\n",
              run.curlLog.lines, run.curlLog.seconds,
              double(run.curlLog.lines) / run.curlLog.seconds, run.cpuCurl);
  std::printf("peak resident memory during a log flood whose client paused 3 s: %ld KiB\n",
              run.stalledKiB);
  std::printf("ratios\n");
  std::printf("  events/s through curl -N : pipe lines/s      %8.3f   (aim >= 0.15)\n",
              double(run.curlLog.lines) / run.curlLog.seconds / pipeLogRate);
  std::printf("  peak with a paused client - idle, KiB        %8ld   (aim <= 8192)\n",
              run.stalledKiB - run.idleKiB);
  std::printf("  log events/s relayed : pipe lines/s          %8.3f   (aim >= 0.333)\n",
              relayLogRate / pipeLogRate);
  std::printf("  log lines delivered : lines printed          %8.3f   (must be 1)\n",
              double(logJob.logs) / double(pipeLog.lines));
  std::printf("  tarnwick cpu s per million log events        %8.3f\n",
              logJob.logs ? run.cpuLog * 1e6 / double(logJob.logs) : 0);
  std::printf("  tarnwick cpu : pipe reader cpu (log)         %8.1f\n",
              pipeLog.cpu > 0 ? run.cpuLog / pipeLog.cpu : 0);
  std::printf("  progress events : lines printed              %8.6f\n",
              double(progressJob.progress) / double(pipeProgress.lines));
  std::printf("  progress events : allowed by the 700 ms hold %8.3f   (must be <= 1)\n",
              double(progressJob.progress) / allowedEvents);
  std::printf("  tarnwick cpu : pipe reader cpu (progress)    %8.1f\n",
              pipeProgress.cpu > 0 ? run.cpuProgress / pipeProgress.cpu : 0);
  std::printf("  peak memory after jobs : idle                %8.3f   (flat: close to 1)\n\n",
              double(run.afterProgressKiB) / double(run.idleKiB));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::string tarnwick = TW_BINARY;
  const std::string emitter = TW_EMITTER;
  // Another build of the program to measure in the same run, before this one (an older tree's).
  const char* before = std::getenv("RELAY_BENCH_BEFORE");
  const long lines =
      std::getenv("RELAY_BENCH_LINES") ? std::atol(std::getenv("RELAY_BENCH_LINES")) : 1000000;
  const long rate =
      std::getenv("RELAY_BENCH_RATE") ? std::atol(std::getenv("RELAY_BENCH_RATE")) : 100000;
  const long seconds =
      std::getenv("RELAY_BENCH_SECONDS") ? std::atol(std::getenv("RELAY_BENCH_SECONDS")) : 3;
  setenv("RELAY_BENCH_LINES", std::to_string(lines).c_str(), 1);
  setenv("RELAY_BENCH_RATE", std::to_string(rate).c_str(), 1);
  setenv("RELAY_BENCH_SECONDS", std::to_string(seconds).c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tarnwick-relay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path data = tmpl;
  fs::create_directories(data / "bin");
  fs::copy_file(emitter, data / "bin" / "arduino-cli");
  const std::string cli = (data / "bin" / "arduino-cli").string();
  setenv("TARNWICK_DIR", data.c_str(), 1);
  setenv("TARNWICK_NO_BROWSER", "1", 1);
  setenv("TARNWICK_IDE_DIR", "none", 1);

  std::printf("relay benchmark: %ld log lines, %ld progress lines/s for %ld s\n\n", lines, rate,
              seconds);
  std::vector<std::pair<std::string, std::string>> programs;
  if (before && *before) programs.emplace_back(std::string("before: ") + before, before);
  programs.emplace_back("this build: " + tarnwick, tarnwick);
  for (const auto& [name, binary] : programs) {
    // Baselines right before each program: the same child, read by a plain pipe reader.
    PipeRun pipeLog =
        readPlain(cli, {"--config-file", "x", "compile", "--fqbn", "bench:flood:x", "/tmp/x"});
    PipeRun pipeProgress = readPlain(cli, {"--config-file", "x", "core", "install", "bench:tools"});
    ProgramRun run = runProgram(binary);
    report(name, pipeLog, pipeProgress, run);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
