// Service benchmark: the running program as a whole, each figure against a baseline measured in
// the same run.
//
// 1. GET /status under load (wrk at 1, 16 and 256 connections): requests per second and p99
//    latency, against nginx serving a static file of the same size on another loopback port,
//    started here with a throwaway prefix and configuration.
// 2. Idle cost: resident memory, CPU seconds and thread wake-ups of the tarnwick process over an
//    idle period (BENCH_IDLE_SECONDS, default 60) right after start, then after 100 compile jobs
//    against the fake CLI, then (2 s later, once the handler threads have ended) over a second
//    idle period of the same length.
// 3. Start-up: time from exec to the listening socket accepting (and to the first GET /status
//    answered), against exec to exit of /bin/true, the median of BENCH_STARTUP_RUNS (default 51)
//    interleaved runs of each.
//
// Other settings: BENCH_WRK_SECONDS (default 5) per load point, BENCH_JOBS (default 100).
// The program listens on the fixed port 47210; the test support's machine-wide port lock is held
// for the whole run, so test runs of other build trees wait instead of colliding.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/fake_cli.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/service.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = twtest::kServicePort;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "service_bench: %s\n", what.c_str());
  std::exit(1);
}

long envLong(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : dflt;
}

// A numeric field of a /proc status file ("VmRSS" in KiB, "Threads", "voluntary_ctxt_switches").
long statusField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

// Context switches of all the process's threads: each time a thread blocks and is woken again
// counts one, so a timer or polling loop shows here even when it costs too little CPU to measure.
long wakeups(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    n += statusField((t.path() / "status").string(), "voluntary_ctxt_switches");
    n += statusField((t.path() / "status").string(), "nonvoluntary_ctxt_switches");
  }
  return n;
}

struct Sample {
  long rssKiB, threads, wakeups;
  double cpu;
};

Sample sample(pid_t pid) {
  const std::string st = "/proc/" + std::to_string(pid) + "/status";
  return {statusField(st, "VmRSS"), statusField(st, "Threads"), wakeups(pid), twtest::procCPUSeconds(pid)};
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Starts a program with standard input, output and error on /dev/null.
pid_t spawnQuiet(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto argv = argvOf(args);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// A loopback port that nothing listens on at the moment.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

twtest::AppProcess startTarnwick(const std::string& dataDir) {
  twtest::AppProcess app = twtest::AppProcess::tarnwick(dataDir, {{"TARNWICK_IDE_DIR", "none"}});
  if (!app.waitForOutput("Running at http://127.0.0.1:47210"))
    die("tarnwick did not start (is another copy on port 47210?):\n" + app.output());
  return app;
}

// Another build of the program (BENCH_BEFORE), measured in the same run as this one.
std::unique_ptr<twtest::AppProcess> startBuild(const std::string& binary, const std::string& dataDir) {
  auto app = std::make_unique<twtest::AppProcess>(
      binary, std::vector<std::string>{},
      twtest::AppProcess::Env{{"TARNWICK_DIR", dataDir}, {"TARNWICK_NO_BROWSER", "1"}, {"TARNWICK_IDE_DIR", "none"}});
  if (!app->waitForOutput("Running at http://127.0.0.1:47210"))
    die(binary + " did not start (is another copy on port 47210?):\n" + app->output());
  return app;
}

// ---- 1. GET /status under load ----

struct WrkResult {
  double rps = 0;
  double p99ms = 0;
  long requests = 0;
  long bad = 0;  // non-2xx answers and socket errors
  std::string raw;
};

double toMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.find("us") != std::string::npos) return x / 1000;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('m') != std::string::npos) return x * 60000;
  if (v.find('s') != std::string::npos) return x * 1000;
  return x;
}

WrkResult runWrk(const std::string& url, int conns, long seconds) {
  const int threads = std::min(conns, 4);
  const std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                          std::to_string(seconds) + "s --latency " + url + " 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) die("cannot run wrk");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) r.raw += buf;
  if (::pclose(p) != 0) die("wrk failed:\n" + r.raw);
  std::istringstream in(r.raw);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string a, b, c;
    words >> a >> b >> c;
    if (a == "Requests/sec:") r.rps = std::atof(b.c_str());
    if (a == "99%") r.p99ms = toMs(b);
    if (b == "requests" && c == "in") r.requests = std::atol(a.c_str());
    if (a == "Non-2xx") r.bad += std::atol(line.substr(line.rfind(' ') + 1).c_str());
    if (a == "Socket" && b == "errors:") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string rest = line.substr(line.find(':') + 1);
      for (char& ch : rest)
        if (ch == ',') ch = ' ';
      std::istringstream kv(rest);
      std::string k;
      long n;
      while (kv >> k >> n) r.bad += n;
    }
  }
  if (r.rps <= 0) die("could not read wrk's figures:\n" + r.raw);
  return r;
}

struct Nginx {
  pid_t pid = -1;
  int port = 0;
};

// nginx with a throwaway prefix: one static file at /status, no access log, keep-alive without a
// request limit (as the program has none), `workers` worker processes.
Nginx startNginx(const fs::path& prefix, std::size_t bodySize, unsigned workers) {
  fs::create_directories(prefix / "www");
  fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  {
    std::ofstream f(prefix / "www" / "status", std::ios::binary);
    std::string body(bodySize - 1, 'x');
    f << body << '\n';
  }
  Nginx n;
  n.port = freePort();
  const std::string p = prefix.string();
  std::ofstream conf(prefix / "nginx.conf");
  conf << "daemon off;\n"
       << "worker_processes " << workers << ";\n"
       << (geteuid() == 0 ? "user root;\n" : "")
       << "pid " << p << "/nginx.pid;\n"
       << "error_log " << p << "/error.log;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  keepalive_requests 100000000;\n"
       << "  keepalive_timeout 600s;\n"
       << "  client_body_temp_path " << p << "/tmp-body;\n"
       << "  proxy_temp_path " << p << "/tmp-proxy;\n"
       << "  fastcgi_temp_path " << p << "/tmp-fastcgi;\n"
       << "  uwsgi_temp_path " << p << "/tmp-uwsgi;\n"
       << "  scgi_temp_path " << p << "/tmp-scgi;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << n.port << ";\n"
       << "    root " << p << "/www;\n"
       << "    location = /status { default_type application/json; }\n"
       << "  }\n"
       << "}\n";
  conf.close();
  n.pid = spawnQuiet({"/usr/sbin/nginx", "-p", p, "-e", p + "/error.log", "-c", p + "/nginx.conf"});
  if (!twtest::waitForPort(n.port, 10s)) {
    std::ifstream log(prefix / "error.log");
    std::stringstream s;
    s << log.rdbuf();
    die("nginx did not start:\n" + s.str());
  }
  return n;
}

void stopNginx(Nginx& n) {
  if (n.pid <= 0) return;
  ::kill(n.pid, SIGTERM);
  ::waitpid(n.pid, nullptr, 0);
  n.pid = -1;
}

// GET /status at 1, 16 and 256 connections: this build, then nginx, a few seconds apart; with
// BENCH_BEFORE set, that build first.
void benchStatus(long seconds, const std::string& before) {
  twtest::TempDir data;
  twtest::TempDir beforeData;
  std::unique_ptr<twtest::AppProcess> app = startBuild(TW_BINARY, data.str());
  twtest::HttpResponse status = twtest::httpRequest(kPort, "GET", "/status");
  if (status.status != 200) die("GET /status answered " + status.statusLine);
  app.reset();

  const unsigned ioThreads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  twtest::TempDir prefix;
  Nginx nginx = startNginx(prefix.path(), status.body.size(), ioThreads);
  twtest::HttpResponse staticAnswer = twtest::httpRequest(nginx.port, "GET", "/status");
  if (staticAnswer.status != 200 || staticAnswer.body.size() != status.body.size())
    die("nginx answered " + staticAnswer.statusLine);

  const std::string ours = "http://127.0.0.1:47210/status";
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx.port) + "/status";
  std::printf("GET /status under load: wrk, %ld s per point; body %zu bytes; nginx 1.x with %u workers "
              "(as many as tarnwick's I/O threads) on port %d\n",
              seconds, status.body.size(), ioThreads, nginx.port);
  (void)runWrk(theirs, 16, 1);  // warm-up, not counted

  // One copy of a build per point, warmed up for a second, measured, stopped.
  auto measure = [&](const std::string& binary, const std::string& dir, int conns) {
    auto copy = startBuild(binary, dir);
    (void)runWrk(ours, conns, 1);
    WrkResult r = runWrk(ours, conns, seconds);
    copy.reset();
    return r;
  };
  std::printf("  %-5s  %-10s %14s %12s  %14s %12s  %10s %10s\n", "conns", "build", "req/s", "p99 ms",
              "nginx req/s", "p99 ms", "rate ratio", "p99 ratio");
  for (int conns : {1, 16, 256}) {
    std::vector<std::pair<std::string, WrkResult>> rows;
    if (!before.empty()) rows.emplace_back("before", measure(before, beforeData.str(), conns));
    rows.emplace_back("this", measure(TW_BINARY, data.str(), conns));
    WrkResult n = runWrk(theirs, conns, seconds);
    for (const auto& [name, t] : rows) {
      if (t.bad || n.bad)
        std::printf("  (%d connections: %ld bad answers or socket errors from %s, %ld from nginx)\n", conns,
                    t.bad, name.c_str(), n.bad);
      std::printf("  %-5d  %-10s %14.0f %12.3f  %14.0f %12.3f  %10.3f %10.2f\n", conns, name.c_str(), t.rps,
                  t.p99ms, n.rps, n.p99ms, t.rps / n.rps, n.p99ms > 0 ? t.p99ms / n.p99ms : 0);
    }
    std::fflush(stdout);
  }
  std::printf("  aims: rate ratio >= 0.8 at 1 and 16 connections (p99 < 0.5 ms at 16), >= 0.6 at 256\n\n");
  stopNginx(nginx);
}

// ---- 2. Idle cost ----

// One compile-only job; true when its stream ended with a successful "done" event.
bool runJob() {
  const std::string body = R"({"code":"void setup(){}\nvoid loop(){}\n","fqbn":"esp32:esp32:esp32","upload":false})";
  twtest::HttpConnection c(kPort);
  if (!c.connected()) return false;
  if (!c.send("POST /flash HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nOrigin: http://127.0.0.1:47210\r\n"
              "X-Tarnwick: 1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body))
    return false;
  twtest::HttpResponse head = c.readHead(30s);
  if (head.status != 200) return false;
  std::string last;
  while (auto line = c.readBodyLine(30s)) last = *line;
  return last.find("\"t\":\"done\"") != std::string::npos && last.find("\"ok\":true") != std::string::npos;
}

void printSample(const char* what, const Sample& s) {
  std::printf("  %-34s RSS %6.2f MiB  threads %2ld  CPU %.2f s\n", what, double(s.rssKiB) / 1024, s.threads,
              s.cpu);
}

void benchIdle(long idleSeconds, long jobs) {
  twtest::TempDir data;
  twtest::FakeCli cli = twtest::installFakeCli(data.path());
  twtest::writeScenario(cli.scenario,
                        "rule core list *\n  out [{\"id\":\"esp32:esp32\"}]\n"
                        "rule compile *\n  out Sketch uses 1024 bytes (1%) of program storage space.\n"
                        "  out Global variables use 64 bytes (1%) of dynamic memory.\n  exit 0\n");
  twtest::AppProcess app = startTarnwick(data.str());
  const pid_t pid = app.pid();
  std::printf("Idle cost of the tarnwick process: %ld s idle, %ld jobs, %ld s idle\n", idleSeconds, jobs,
              idleSeconds);
  std::this_thread::sleep_for(200ms);  // let start-up settle (the banner comes before the server runs)
  Sample s0 = sample(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  Sample s1 = sample(pid);
  double t0 = now();
  long ok = 0;
  for (long i = 0; i < jobs; ++i) ok += runJob();
  double jobSeconds = now() - t0;
  std::this_thread::sleep_for(200ms);
  Sample s2 = sample(pid);
  // A finished handler's thread waits a second for the next request before it ends; the idle
  // period starts once it has.
  std::this_thread::sleep_for(2s);
  Sample settled = sample(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  Sample s3 = sample(pid);

  printSample("at start", s0);
  printSample(("after " + std::to_string(idleSeconds) + " s idle").c_str(), s1);
  printSample(("after " + std::to_string(jobs) + " jobs").c_str(), s2);
  printSample(("after another " + std::to_string(idleSeconds) + " s idle").c_str(), s3);
  std::printf("  jobs: %ld of %ld ended with a successful done event, %.2f s (%.1f ms per job)\n", ok, jobs,
              jobSeconds, jobs ? jobSeconds * 1000 / double(jobs) : 0);
  std::printf("  idle after start : CPU %.2f s, wake-ups %ld\n", s1.cpu - s0.cpu, s1.wakeups - s0.wakeups);
  std::printf("  2 s after jobs   : CPU %.2f s, threads %ld (kept handler threads ending)\n",
              settled.cpu - s2.cpu, settled.threads);
  std::printf("  idle after jobs  : CPU %.2f s, wake-ups %ld\n", s3.cpu - settled.cpu,
              s3.wakeups - settled.wakeups);
  std::printf("  resident after jobs : after idle  %.3f   (flat: close to 1)\n",
              double(s2.rssKiB) / double(s1.rssKiB));
  std::printf("  highest resident size %.2f MiB   (aim < 15 MiB)\n\n",
              double(std::max({s0.rssKiB, s1.rssKiB, s2.rssKiB, s3.rssKiB})) / 1024);
  if (ok != jobs) die("some jobs failed; console:\n" + app.output());
}

// ---- 3. Start-up ----

struct StartTimes {
  double listening;  // connect succeeds
  double answered;   // the first GET /status has its status line back
};

StartTimes startOnce(const std::vector<std::string>& args) {
  const double t0 = now();
  pid_t pid = spawnQuiet(args);
  StartTimes t{};
  int fd;
  for (;;) {
    fd = twtest::connectLoopback(kPort);
    if (fd >= 0) break;
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) die("tarnwick exited during start-up");
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
  t.listening = now() - t0;
  const std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47210\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) die("send");
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  t.answered = now() - t0;
  if (n < 12 || std::string(buf, 12) != "HTTP/1.1 200") die("start-up: no 200 answer to GET /status");
  ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return t;
}

double trueOnce() {
  const double t0 = now();
  pid_t pid = spawnQuiet({"/bin/true"});
  ::waitpid(pid, nullptr, 0);
  return now() - t0;
}

void benchStartup(long runs) {
  twtest::TempDir data;
  setenv("TARNWICK_DIR", data.str().c_str(), 1);
  setenv("TARNWICK_NO_BROWSER", "1", 1);
  setenv("TARNWICK_IDE_DIR", "none", 1);
  const std::vector<std::string> args{TW_BINARY};
  (void)startOnce(args);  // creates the data folder and warms the page cache
  (void)trueOnce();
  std::vector<double> listening, answered, floor;
  for (long i = 0; i < runs; ++i) {
    if (twtest::portOpen(kPort)) die("port 47210 taken by another program during start-up runs");
    StartTimes t = startOnce(args);
    listening.push_back(t.listening);
    answered.push_back(t.answered);
    floor.push_back(trueOnce());
  }
  const double l = median(listening), a = median(answered), f = median(floor);
  std::printf("Start-up, median of %ld interleaved runs each\n", runs);
  std::printf("  /bin/true, exec to exit                        %8.3f ms\n", f * 1000);
  std::printf("  tarnwick, exec to the socket accepting         %8.3f ms\n", l * 1000);
  std::printf("  tarnwick, exec to the first GET /status answer %8.3f ms\n", a * 1000);
  std::printf("  accepting : /bin/true                          %8.1f\n", l / f);
  std::printf("  first answer : /bin/true                       %8.1f\n", a / f);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const long wrkSeconds = envLong("BENCH_WRK_SECONDS", 5);
  const long idleSeconds = envLong("BENCH_IDLE_SECONDS", 60);
  const long jobs = envLong("BENCH_JOBS", 100);
  const long runs = envLong("BENCH_STARTUP_RUNS", 51);
  std::printf("service benchmark on %u cores\n\n", std::thread::hardware_concurrency());
  const char* before = std::getenv("BENCH_BEFORE");
  benchStatus(wrkSeconds, before ? before : "");
  benchIdle(idleSeconds, jobs);
  benchStartup(runs);
  return 0;
}
