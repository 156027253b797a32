#include "console/console.h"

#include "base/text.h"

namespace tw {
namespace {

constexpr std::size_t kField = 74;  // the progress field: at most 74 bytes, in 74 columns
constexpr auto kInterval = std::chrono::seconds(1);

// The byte length of the character at s[i]: that of its valid UTF-8 sequence, or 1 for a byte
// that starts none.
std::size_t charLength(std::string_view s, std::size_t i) {
  std::size_t n = utf8SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

// Whether the valid sequence of n bytes at s[i] is a control character: C0, DEL, or C1
// (U+0080 to U+009F, encoded C2 80 to C2 9F).
bool isControl(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i) < 0x20 || b(i) == 0x7F;
  return n == 2 && b(i) == 0xC2 && b(i + 1) <= 0x9F;
}

// The words of the line joined by single spaces, without white space at either end.
std::string foldSpace(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t space = spaceLengthAt(line, i)) {
      gap = true;
      i += space;
      continue;
    }
    std::size_t n = charLength(line, i);
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(line.substr(i, n));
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
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else if (isControl(s, i, n)) {
      out += '?';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Code points in s, each byte that is not part of a valid sequence counting as one.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += charLength(s, i);
  return count;
}

// Cuts text to the start of its first limit bytes, before the character that would cross the
// limit, never inside it (text is valid UTF-8 here, so a continuation byte marks the inside of
// a character).
std::string cutAt(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// A progress text longer than the field. When it starts with the item name and what follows
// the name (amount, total, percentage) fits with at least one character of the name and an
// ellipsis, the name is shortened; otherwise the text is cut at the field's end.
std::string fitField(std::string text, const std::string& name) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (name.empty() || !std::string_view(text).starts_with(name))
    return cutAt(std::move(text), kField);
  const std::string figures = text.substr(name.size());
  if (figures.size() + kEllipsis.size() >= kField) return cutAt(std::move(text), kField);
  std::string head = cutAt(name, kField - kEllipsis.size() - figures.size());
  while (!head.empty() && head.back() == ' ') head.pop_back();
  if (head.empty()) return cutAt(std::move(text), kField);
  return head + std::string(kEllipsis) + figures;
}

}  // namespace

void Console::failure(std::string_view message) {
  done();
  printLine("  x " + std::string(message));
}

void Console::printLine(std::string_view line) {
  std::string out = visible(line);
  out.push_back('\n');
  (void)sink_(std::move(out), ConsoleWriter::Kind::line);
}

void Console::progress(std::string_view line, std::string_view name) {
  MutexLock lock(mu_);
  auto now = env_->now();
  if (now - lastProgressAt_ < kInterval && line.find("100.00%") == std::string_view::npos) return;
  lastProgressAt_ = now;
  std::string text = visible(foldSpace(line));
  if (text.size() > kField) text = fitField(std::move(text), visible(foldSpace(name)));
  std::string out = "\r    ";
  out += text;
  std::size_t width = codePoints(text);
  if (width < kField) out.append(kField - width, ' ');
  // A frame that a stuck console cost changes nothing on it, so the pending state stays as is.
  if (sink_(std::move(out), ConsoleWriter::Kind::progress)) progressPending_ = true;
}

void Console::done() {
  MutexLock lock(mu_);
  if (!progressPending_) return;
  (void)sink_("\n", ConsoleWriter::Kind::line);
  progressPending_ = false;
}

}  // namespace tw
