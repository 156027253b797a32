// A stand-in for the Arduino CLI, driven by a scenario file (see README.md beside this file).
// It records every call, picks the first rule that matches the command, and plays that rule's
// steps. All output goes straight to the file descriptors with write(2), so a reader sees each
// line the moment it is written and stdout/stderr keep their order on a shared pipe.
// A scenario that cannot be read or understood ends the program with status 99.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/file.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The few POSIX calls the fake makes, for its Windows build: descriptors from the C runtime in
// binary mode and not inherited, a whole-file lock, a sleeping grandchild started as a second
// copy of the fake itself.
#ifdef _WIN32
constexpr int O_CLOEXEC = _O_NOINHERIT | _O_BINARY;
int openPath(const fs::path& p, int flags, int mode = _S_IREAD | _S_IWRITE) {
  return ::_wopen(p.c_str(), flags, mode);
}
void lockWhole(int fd) {
  OVERLAPPED at{};
  ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
               MAXDWORD, &at);
}
void waitForever() {
  for (;;) ::Sleep(INFINITE);
}
// The arguments in UTF-8, as on POSIX: the narrow argv holds them in the ANSI code page.
std::vector<std::string> utf8Args(int, char**) {
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; w && i < n; ++i) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, a.data(), len, nullptr, nullptr);
    out.push_back(std::move(a));
  }
  ::LocalFree(w);
  return out;
}
#else
int openPath(const fs::path& p, int flags, int mode = 0644) {
  return ::open(p.c_str(), flags, mode);
}
void lockWhole(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}
void waitForever() {
  for (;;) ::pause();
}
std::vector<std::string> utf8Args(int argc, char** argv) { return {argv + 1, argv + argc}; }
#endif

// A file-system path from UTF-8 text (a path on the command line or in a configuration file).
fs::path u8(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

constexpr int kBrokenScenario = 99;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // reader gone; nothing sensible left to do with this output
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void writeAll(int fd, const std::string& s) { writeAll(fd, s.data(), s.size()); }

[[noreturn]] void fail(const std::string& message) {
  writeAll(2, "fake arduino-cli: " + message + "\n");
  std::_Exit(kBrokenScenario);
}

void sleepMs(long ms) {
  if (ms <= 0) return;
#ifdef _WIN32
  ::Sleep(static_cast<DWORD>(ms));
  return;
#endif
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

long parseNumber(const std::string& s, const std::string& where) {
  if (s.empty()) fail(where + ": missing number");
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') fail(where + ": not a whole number: \"" + s + "\"");
  return v;
}

// Turns \r \n \t \\ \xHH into their bytes; a trailing \c suppresses the final LF.
std::string unescape(const std::string& text, const std::string& where) {
  std::string out;
  bool newline = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.size()) fail(where + ": lone backslash at the end of the text");
    char e = text[++i];
    switch (e) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
          fail(where + ": \\x needs two hex digits");
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      case 'c':
        if (i + 1 != text.size()) fail(where + ": \\c is only allowed at the end of the text");
        newline = false;
        break;
      default:
        fail(where + ": unknown escape \\" + std::string(1, e));
    }
  }
  if (newline) out += '\n';
  return out;
}

enum class Kind {
  Out,
  Err,
  Progress,
  Repeat,
  Flood,
  Sleep,
  Hang,
  Spawn,
  SpawnTree,
  Escape,
  TouchData,
  PortFree,
  Exit
};

struct Step {
  Kind kind;
  int fd = 1;           // out/err/repeat/flood
  std::string text;     // unescaped text (with its LF unless \c); progress name; touch-data name
  std::string unit;     // progress
  double total = 0;     // progress
  long count = 0;       // progress steps, repeat/flood count, exit code, spawn/escape seconds
  long intervalMs = 0;  // progress, repeat, sleep
};

struct Rule {
  std::vector<std::string> words;
  long tryNumber = 0;  // 0: every call
  std::vector<Step> steps;
};

// Reads and checks the whole scenario up front, so that a mistake in any rule fails every call.
std::vector<Rule> parseScenario(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read scenario " + file.string());
  std::vector<Rule> rules;
  std::string raw;
  int lineNo = 0;
  bool tryAllowed = false;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t start = raw.find_first_not_of(" \t");
    if (start == std::string::npos || raw[start] == '#') continue;
    std::string line = raw.substr(start);
    size_t sp = line.find(' ');
    std::string directive = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::vector<std::string> args = splitWords(rest);
    std::string where =
        file.filename().string() + ":" + std::to_string(lineNo) + " (" + directive + ")";
    auto need = [&](size_t n) {
      if (args.size() != n)
        fail(where + ": expects " + std::to_string(n) + " argument(s), got " +
             std::to_string(args.size()));
    };

    if (directive == "rule") {
      rules.push_back(Rule{args, 0, {}});
      tryAllowed = true;
      continue;
    }
    if (rules.empty()) fail(where + ": directive before the first rule");
    Rule& rule = rules.back();
    if (directive == "try") {
      if (!tryAllowed) fail(where + ": try must come right after its rule line");
      need(1);
      rule.tryNumber = parseNumber(args[0], where);
      if (rule.tryNumber < 1) fail(where + ": try counts from 1");
      tryAllowed = false;
      continue;
    }
    tryAllowed = false;

    Step step{};
    if (directive == "out" || directive == "err") {
      step.kind = directive == "out" ? Kind::Out : Kind::Err;
      step.fd = directive == "out" ? 1 : 2;
      step.text = unescape(rest, where);
    } else if (directive == "progress") {
      need(5);
      step.kind = Kind::Progress;
      step.text = args[0];
      char* end = nullptr;
      step.total = std::strtod(args[1].c_str(), &end);
      if (*end != '\0' || step.total < 0) fail(where + ": bad total \"" + args[1] + "\"");
      step.unit = args[2];
      step.count = parseNumber(args[3], where);
      if (step.count < 1) fail(where + ": needs at least one step");
      step.intervalMs = parseNumber(args[4], where);
    } else if (directive == "repeat") {
      // repeat <n> <interval-ms> out|err <text>: the text is everything after the stream word.
      if (args.size() < 3) fail(where + ": expects <n> <interval-ms> out|err <text>");
      step.kind = Kind::Repeat;
      step.count = parseNumber(args[0], where);
      step.intervalMs = parseNumber(args[1], where);
      if (args[2] != "out" && args[2] != "err") fail(where + ": stream must be out or err");
      step.fd = args[2] == "out" ? 1 : 2;
      // Find the text after the third word, keeping its own spacing.
      size_t pos = 0;
      for (int w = 0; w < 3; ++w) {
        pos = rest.find_first_not_of(' ', pos);
        pos = rest.find(' ', pos);
      }
      step.text = unescape(pos == std::string::npos ? "" : rest.substr(pos + 1), where);
    } else if (directive == "flood") {
      // flood <n> [out|err]
      if (args.size() != 1 && args.size() != 2) fail(where + ": expects <n> [out|err]");
      step.kind = Kind::Flood;
      step.count = parseNumber(args[0], where);
      if (args.size() == 2 && args[1] != "out" && args[1] != "err")
        fail(where + ": stream must be out or err");
      step.fd = args.size() == 2 && args[1] == "err" ? 2 : 1;
    } else if (directive == "sleep") {
      need(1);
      step.kind = Kind::Sleep;
      step.intervalMs = parseNumber(args[0], where);
    } else if (directive == "hang") {
      need(0);
      step.kind = Kind::Hang;
    } else if (directive == "spawn") {
      need(1);
      step.kind = Kind::Spawn;
      step.count = parseNumber(args[0], where);
    } else if (directive == "spawn-tree") {
      need(1);
      step.kind = Kind::SpawnTree;
      step.count = parseNumber(args[0], where);
    } else if (directive == "escape") {
      need(1);
      step.kind = Kind::Escape;
      step.count = parseNumber(args[0], where);
    } else if (directive == "touch-data") {
      need(1);
      step.kind = Kind::TouchData;
      step.text = args[0];
    } else if (directive == "port-free") {
      need(0);
      step.kind = Kind::PortFree;
    } else if (directive == "exit") {
      need(1);
      step.kind = Kind::Exit;
      step.count = parseNumber(args[0], where);
    } else {
      fail(where + ": unknown directive \"" + directive + "\"");
    }
    rule.steps.push_back(std::move(step));
  }
  return rules;
}

// The "port-free" step: whether the port after "--port" is open in no other process, as an
// uploader needs it. On Linux every process's descriptors are looked at (an exclusive open would
// not tell, since root is not kept out); on Windows a COM port opens for one program only. When
// it is held, says so on stderr.
bool portFree(const std::vector<std::string>& command) {
  std::string port;
  for (size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == "--port") port = command[i + 1];
  if (port.empty()) fail("port-free: the command names no --port");
  bool held = false;
#ifdef _WIN32
  HANDLE h = CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED) fail("port-free: cannot open " + port);
    held = true;
  } else {
    CloseHandle(h);
  }
#else
  std::error_code ec;
  fs::path target = fs::canonical(port, ec);
  if (ec) fail("port-free: no port " + port);
  const std::string self = std::to_string(getpid());
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    if (proc.path().filename() == self) continue;
    std::error_code fdec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec) == target) held = true;
    }
  }
#endif
  if (held) writeAll(2, "fake arduino-cli: port " + port + " is in use\n");
  return !held;
}

bool wordsMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& command) {
  if (pattern.size() > command.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != "*" && pattern[i] != command[i]) return false;
  return true;
}

// Counters per rule pattern, kept in "<log>.count" as lines "<count>\t<pattern words>".
// The file is locked for the whole pick, so parallel calls count correctly.
class Counters {
 public:
  explicit Counters(const fs::path& file) {
    fd_ = openPath(file, O_RDWR | O_CREAT | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open counter file " + file.string() + ": " + std::strerror(errno));
    lockWhole(fd_);
    std::string content;
    char buf[4096];
    for (int n; (n = static_cast<int>(::read(fd_, buf, sizeof buf))) > 0;)
      content.append(buf, static_cast<size_t>(n));
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      counts_[line.substr(tab + 1)] = std::strtol(line.substr(0, tab).c_str(), nullptr, 10);
    }
  }
  ~Counters() { ::close(fd_); }

  // Counts this call for the pattern once, however many rules share the pattern.
  long reach(const std::string& pattern) {
    if (reached_.emplace(pattern, 0).second) {
      ++counts_[pattern];
      dirty_ = true;
    }
    return counts_[pattern];
  }

  void save() {
    if (!dirty_) return;
    std::string content;
    for (const auto& [pattern, n] : counts_) content += std::to_string(n) + "\t" + pattern + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      fail("cannot rewrite counter file");
    writeAll(fd_, content);
  }

 private:
  int fd_ = -1;
  bool dirty_ = false;
  std::map<std::string, long> counts_;
  std::map<std::string, int> reached_;
};

void appendLine(const fs::path& log, const std::string& line) {
  int fd = openPath(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (fd < 0) fail("cannot open call log " + log.string() + ": " + std::strerror(errno));
  writeAll(fd, line + "\n");  // one write with O_APPEND: lines of parallel calls never mix
  ::close(fd);
}

std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Lines like "esp32:esptool_py@4.6 12.50 MiB / 34.50 MiB 36.23% 00m05s". The time field is the
// time the scenario has spent so far (step index times interval), so the output is repeatable.
void playProgress(const Step& s) {
  for (long i = 1; i <= s.count; ++i) {
    double fraction = static_cast<double>(i) / static_cast<double>(s.count);
    long seconds = i * s.intervalMs / 1000;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%02ldm%02lds", seconds / 60, seconds % 60);
    std::string line = s.text + " " + twoDecimals(s.total * fraction) + " " + s.unit + " / " +
                       twoDecimals(s.total) + " " + s.unit + " " + twoDecimals(fraction * 100.0) +
                       "% " + elapsed + (i == s.count ? "\n" : "\r");
    writeAll(1, line);
    if (i < s.count) sleepMs(s.intervalMs);
  }
}

void playFlood(int fd, long n) {
  std::string buf;
  for (long i = 1; i <= n; ++i) {
    buf += "flood line " + std::to_string(i) + "\n";
    if (buf.size() >= 65536) {
      writeAll(fd, buf);
      buf.clear();
    }
  }
  writeAll(fd, buf);
}

fs::path dataFolder(const std::string& configFile) {
  if (configFile.empty()) fail("touch-data needs --config-file <path>");
  std::ifstream in(u8(configFile), std::ios::binary);
  if (!in) fail("touch-data cannot read config file " + configFile);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t k = line.find_first_not_of(' ');
    if (k == std::string::npos || line.compare(k, 5, "data:") != 0) continue;
    std::string value = line.substr(k + 5);
    size_t b = value.find_first_not_of(' ');
    size_t e = value.find_last_not_of(' ');
    if (b == std::string::npos) break;
    value = value.substr(b, e - b + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return u8(value);
  }
  fail("touch-data: no data: line in config file " + configFile);
}

void touchData(const std::string& configFile, const std::string& name) {
  fs::path target = dataFolder(configFile) / name;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  int fd = openPath(target, O_WRONLY | O_CREAT | O_CLOEXEC);
  if (fd < 0) fail("touch-data cannot create " + target.string() + ": " + std::strerror(errno));
  ::close(fd);
}

void spawn(long seconds, const fs::path& log) {
#ifdef _WIN32
  // The grandchild is this program again, told to sleep; it inherits stdout/stderr and so
  // keeps them open, and it lands in our job.
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd =
      L"\"" + std::wstring(self) + L"\" --fake-cli-sleep " + std::to_wstring(seconds);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetHandleInformation(si.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::SetHandleInformation(si.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    fail("spawn: CreateProcess failed with " + std::to_string(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  appendLine(log, "#spawned " + std::to_string(pi.dwProcessId));
  return;
#else
  pid_t pid = ::fork();
  if (pid < 0) fail(std::string("spawn: fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // The grandchild keeps stdout/stderr open and stays in our process group.
    sleepMs(seconds * 1000);
    std::_Exit(0);
  }
  appendLine(log, "#spawned " + std::to_string(pid));
#endif
}

// A grandchild that starts a child of its own, both in our process group and asleep for that
// long, as a compiler driver runs the compiler proper. Both pids are recorded.
void spawnTree(long seconds, const fs::path& log) {
#ifdef _WIN32
  (void)seconds;
  (void)log;
  fail("spawn-tree: not available on Windows");
#else
  pid_t pid = ::fork();
  if (pid < 0) fail(std::string("spawn-tree: fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    pid_t inner = ::fork();
    if (inner == 0) {
      sleepMs(seconds * 1000);
      std::_Exit(0);
    }
    if (inner > 0) appendLine(log, "#spawned " + std::to_string(inner));
    sleepMs(seconds * 1000);
    std::_Exit(0);
  }
  appendLine(log, "#spawned " + std::to_string(pid));
#endif
}

// A grandchild that leaves the process group, as a daemon does, and keeps writing to stdout
// every 100 ms for that long (it dies on the first write once nobody reads the pipe).
void escape(long seconds, const fs::path& log) {
#ifdef _WIN32
  (void)seconds;
  (void)log;
  fail("escape: not available on Windows");
#else
  pid_t pid = ::fork();
  if (pid < 0) fail(std::string("escape: fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::setsid();
    static const char kLine[] = "escaped helper\n";
    for (long i = 0; i < seconds * 10; ++i) {
      if (::write(1, kLine, sizeof kLine - 1) < 0 && errno != EINTR) break;
      sleepMs(100);
    }
    std::_Exit(0);
  }
  appendLine(log, "#spawned " + std::to_string(pid));
#endif
}

fs::path executableDir(const char* argv0) {
  std::error_code ec;
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  fs::path self(std::wstring(buf, n));
  if (n == 0) self = fs::absolute(argv0, ec);
#else
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0, ec);
#endif
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = utf8Args(argc, argv);
#ifdef _WIN32
  // Output is written byte for byte, line feeds included, as on POSIX.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  if (args.size() == 2 && args[0] == "--fake-cli-sleep") {
    sleepMs(std::strtol(args[1].c_str(), nullptr, 10) * 1000);
    return 0;
  }
#endif
  fs::path dir = executableDir(argv[0]);

  const char* logEnv = std::getenv("FAKE_CLI_LOG");
  fs::path log = logEnv && *logEnv ? fs::path(logEnv) : dir / "arduino-cli.log";
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? "\t" : "") + args[i];
  appendLine(log, joined);

  // The command is everything but the "--config-file <path>" pair.
  std::string configFile;
  std::vector<std::string> command;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config-file" && i + 1 < args.size()) {
      configFile = args[++i];
      continue;
    }
    command.push_back(args[i]);
  }

  const char* scenarioEnv = std::getenv("FAKE_CLI_SCENARIO");
  fs::path scenario;
  if (scenarioEnv && *scenarioEnv) {
    scenario = scenarioEnv;  // named explicitly: it has to exist
  } else {
    scenario = dir / "arduino-cli.scenario";
    if (!fs::exists(scenario)) return 0;
  }
  std::vector<Rule> rules = parseScenario(scenario);

  const Rule* chosen = nullptr;
  {
    fs::path countFile = log;
    countFile += ".count";
    Counters counters(countFile);
    for (const Rule& rule : rules) {
      if (!wordsMatch(rule.words, command)) continue;
      long n = counters.reach(joinWords(rule.words));
      if (rule.tryNumber != 0 && rule.tryNumber != n) continue;
      chosen = &rule;
      break;
    }
    counters.save();
  }
  if (!chosen) return 0;

  for (const Step& s : chosen->steps) {
    switch (s.kind) {
      case Kind::Out:
      case Kind::Err:
        writeAll(s.fd, s.text);
        break;
      case Kind::Progress:
        playProgress(s);
        break;
      case Kind::Repeat:
        for (long i = 0; i < s.count; ++i) {
          writeAll(s.fd, s.text);
          if (i + 1 < s.count) sleepMs(s.intervalMs);
        }
        break;
      case Kind::Flood:
        playFlood(s.fd, s.count);
        break;
      case Kind::Sleep:
        sleepMs(s.intervalMs);
        break;
      case Kind::Hang:
        waitForever();
        break;
      case Kind::Spawn:
        spawn(s.count, log);
        break;
      case Kind::SpawnTree:
        spawnTree(s.count, log);
        break;
      case Kind::Escape:
        escape(s.count, log);
        break;
      case Kind::TouchData:
        touchData(configFile, s.text);
        break;
      case Kind::PortFree:
        if (!portFree(command)) return 1;
        break;
      case Kind::Exit:
        return static_cast<int>(s.count);
    }
  }
  return 0;
}
