#include "console/console.h"

#include <cstdint>
#include <mutex>

namespace tw {
namespace {

constexpr std::size_t kField = 74;  // the progress field: at most 74 bytes, in 74 columns
constexpr auto kInterval = std::chrono::seconds(1);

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

void Console::printLine(std::string_view line) {
  std::string out = visible(line);
  out.push_back('\n');
  (void)sink_(std::move(out), ConsoleWriter::Kind::line);
}

void Console::progress(std::string_view line) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  if (now - lastProgressAt_ < kInterval && line.find("100.00%") == std::string_view::npos) return;
  lastProgressAt_ = now;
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
  if (sink_(std::move(out), ConsoleWriter::Kind::progress)) progressPending_ = true;
}

void Console::done() {
  std::lock_guard lock(mu_);
  if (!progressPending_) return;
  (void)sink_("\n", ConsoleWriter::Kind::line);
  progressPending_ = false;
}

}  // namespace tw
