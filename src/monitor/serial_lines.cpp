#include "monitor/serial_lines.h"

#include "base/text.h"

namespace tw::serial {
namespace {

// The number of bytes that the sequence started by lead announces, or 0 for a byte that starts
// no sequence of more than one byte.
std::size_t announcedLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The longest prefix of s of at most limit bytes that ends between characters; a byte that is
// not UTF-8 counts as a character of its own.
std::size_t cutPoint(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) n = 1;
    if (i + n > limit) break;
    i += n;
  }
  return i;
}

}  // namespace

std::size_t wholeCharsLength(std::string_view s) {
  // A character has at most 4 bytes, so only the last 3 can be an unfinished one.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const std::size_t start = s.size() - back;
    const auto lead = static_cast<unsigned char>(s[start]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    if (announcedLength(lead) <= back) return s.size();
    // The bytes after the lead must be able to continue it; the first one is narrower for
    // some leads (no overlong forms, no surrogates, nothing beyond U+10FFFF).
    for (std::size_t k = start + 1; k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == start + 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) return s.size();
    }
    return start;
  }
  return s.size();
}

std::size_t LineSplitter::cutLong(std::vector<std::string>& out, std::size_t whole) {
  while (whole > kMaxPiece) {
    std::size_t cut = cutPoint(std::string_view(line_).substr(0, whole), kMaxPiece);
    out.push_back(line_.substr(0, cut));
    line_.erase(0, cut);
    whole -= cut;
    partialTaken_ = true;
  }
  return whole;
}

void LineSplitter::endLine(std::vector<std::string>& out) {
  cutLong(out, line_.size());
  // After a piece went out, an empty rest adds no line of its own.
  if (!line_.empty() || !partialTaken_) out.push_back(std::move(line_));
  line_.clear();
  partialTaken_ = false;
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    if (afterCR_ && bytes.front() == '\n') bytes.remove_prefix(1);
    afterCR_ = false;
    std::size_t end = bytes.find_first_of("\r\n");
    line_.append(bytes.substr(0, end));
    if (end == std::string_view::npos) {
      cutLong(out, wholeCharsLength(line_));
      return;
    }
    afterCR_ = bytes[end] == '\r';
    endLine(out);
    bytes.remove_prefix(end + 1);
  }
}

bool LineSplitter::hasPartial() const { return wholeCharsLength(line_) > 0; }

void LineSplitter::takePartial(std::vector<std::string>& out) {
  std::size_t whole = cutLong(out, wholeCharsLength(line_));
  if (whole == 0) return;
  out.push_back(line_.substr(0, whole));
  line_.erase(0, whole);
  partialTaken_ = true;
}

}  // namespace tw::serial
