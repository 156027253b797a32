#include "console/console.h"

#include <cstdint>
#include <mutex>

#include "console/console_writer.h"
#include "platform/std_streams.h"

namespace tw {
namespace {

constexpr std::size_t kField = 74;  // the progress field: at most 74 bytes, in 74 columns
constexpr auto kInterval = std::chrono::seconds(1);

std::chrono::steady_clock::time_point realNow() { return std::chrono::steady_clock::now(); }

// The seams are set only by tests, before any other thread writes. Without a sink, the bytes go
// to standard output through the writer thread.
ConsoleClock clockFn = realNow;
ConsoleSink sinkFn;

ConsoleWriter& stdoutWriter() {
  // Never destroyed: any thread may print until the process ends through _Exit.
  static ConsoleWriter* writer = new ConsoleWriter(platform::writeStdout);
  return *writer;
}

// Hands bytes to the console without waiting for it. False when they were dropped.
bool send(std::string bytes, ConsoleWriter::Kind kind) {
  if (sinkFn) {
    sinkFn(bytes);
    return true;
  }
  return stdoutWriter().push(std::move(bytes), kind);
}

std::mutex consoleMu;
// The zero time, so that the first progress line is always due.
std::chrono::steady_clock::time_point lastProgressAt{};
bool progressPending = false;

// Decodes one UTF-8 sequence at s[i]. Returns its length and sets cp; a byte that does not start
// a valid, shortest-form sequence counts as a one-byte sequence with cp = -1.
std::size_t decode(std::string_view s, std::size_t i, std::int32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = -1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  std::int32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  cp = v;
  return n;
}

bool isSpace(std::int32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The words of the line joined by single spaces, without white space at either end.
std::string foldSpace(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    std::int32_t cp;
    std::size_t n = decode(line, i, cp);
    if (isSpace(cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(line.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The text with every control character (C0, DEL and C1) as "?" and every byte that is not
// part of valid UTF-8 as U+FFFD, so that nothing a sketch or the CLI prints can steer the
// terminal (escape sequences, clearing the screen, writing to the clipboard).
std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::int32_t cp;
    std::size_t n = decode(s, i, cp);
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      out += '?';
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Code points in s, each byte that is not part of a valid sequence counting as one.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::int32_t cp;
    i += decode(s, i, cp);
  }
  return count;
}

}  // namespace

void printLine(std::string_view line) {
  std::string out = visible(line);
  out.push_back('\n');
  send(std::move(out), ConsoleWriter::Kind::line);
}

void consoleProgress(std::string_view line) {
  std::lock_guard lock(consoleMu);
  auto now = clockFn();
  if (now - lastProgressAt < kInterval && line.find("100.00%") == std::string_view::npos) return;
  lastProgressAt = now;
  std::string text = visible(foldSpace(line));
  if (text.size() > kField) {
    // Cut before the character that would cross the limit, never inside it (text is valid
    // UTF-8 here, so a continuation byte marks the inside of a character).
    std::size_t cut = kField;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  std::string out = "\r    ";
  out += text;
  std::size_t width = codePoints(text);
  if (width < kField) out.append(kField - width, ' ');
  // A frame that a stuck console cost changes nothing on it, so the pending state stays as is.
  if (send(std::move(out), ConsoleWriter::Kind::progress)) progressPending = true;
}

void consoleDone() {
  std::lock_guard lock(consoleMu);
  if (!progressPending) return;
  send("\n", ConsoleWriter::Kind::line);
  progressPending = false;
}

bool flushConsole(std::chrono::milliseconds limit) {
  if (sinkFn) return true;
  return stdoutWriter().flush(limit);
}

void setConsoleForTest(ConsoleClock clock, ConsoleSink sink) {
  std::lock_guard lock(consoleMu);
  clockFn = std::move(clock);
  sinkFn = std::move(sink);
  lastProgressAt = {};
  progressPending = false;
}

void resetConsoleForTest() { setConsoleForTest(realNow, nullptr); }

}  // namespace tw
