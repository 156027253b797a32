// A stand-in for the Arduino CLI in the relay benchmark: it answers the commands a flash job
// issues and floods its standard output the way a busy compile or a fast download would.
//
//   core list ...            prints a core list naming "bench:flood" as installed
//   core install <id>        RELAY_BENCH_RATE progress lines per second (default 100000) for
//                            RELAY_BENCH_SECONDS (default 3), each ended by CR, then the
//                            "100.00%" line ended by LF
//   compile --fqbn bench:flood:... <dir>
//                            RELAY_BENCH_LINES log lines (default 200000) as fast as it can
//   anything else            nothing, exit 0
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void writeAll(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(1);
    }
    off += static_cast<std::size_t>(n);
  }
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void floodLog(long lines) {
  std::string buf;
  char line[160];
  for (long i = 1; i <= lines; ++i) {
    int n = std::snprintf(line, sizeof line,
                          "/tmp/sketch/sketch.ino:%ld:5: warning: unused variable 'x%ld' [-Wunused-variable]\n",
                          i, i);
    buf.append(line, static_cast<std::size_t>(n));
    if (buf.size() >= 65536) {
      writeAll(buf);
      buf.clear();
    }
  }
  writeAll(buf);
}

// Progress lines at a steady rate: every millisecond, as many lines as are due by then.
void progress(long rate, long seconds) {
  const long total = rate * seconds;
  const double start = now();
  long written = 0;
  std::string buf;
  char line[160];
  while (written < total) {
    long due = static_cast<long>((now() - start) * double(rate));
    if (due > total) due = total;
    for (; written < due; ++written) {
      double done = std::floor(51200.0 * double(written) / double(total)) / 100.0;
      int n = std::snprintf(line, sizeof line, "bench:tools@1.0.0 %.2f MiB / 512.00 MiB %.2f%% 00m%02lds\r",
                            done, std::floor(10000.0 * double(written) / double(total)) / 100.0,
                            written / rate);
      buf.append(line, static_cast<std::size_t>(n));
    }
    if (!buf.empty()) {
      writeAll(buf);
      buf.clear();
    }
    usleep(1000);
  }
  writeAll("bench:tools@1.0.0 512.00 MiB / 512.00 MiB 100.00% 00m00s\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--config-file") args.erase(args.begin(), args.begin() + 2);
  auto is = [&](std::size_t i, const char* word) { return args.size() > i && args[i] == word; };
  if (is(0, "core") && is(1, "list")) {
    writeAll("{\"platforms\":[{\"id\":\"bench:flood\",\"installed\":\"1.0.0\"}]}\n");
  } else if (is(0, "core") && is(1, "install")) {
    progress(envNumber("RELAY_BENCH_RATE", 100000), envNumber("RELAY_BENCH_SECONDS", 3));
  } else if (is(0, "compile") && args.size() > 2 && args[2].rfind("bench:flood:", 0) == 0) {
    floodLog(envNumber("RELAY_BENCH_LINES", 200000));
  }
  return 0;
}
