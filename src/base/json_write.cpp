#include "base/json_write.h"

#include <algorithm>

#include "base/text.h"

namespace tw::json {
namespace {

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  appendHex(out, code, 4);
}

// Bytes that stand for themselves in a string: printable ASCII but for the quote, the
// backslash and the three that are escaped for HTML.
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// One ASCII byte that is not plain: its short escape, or \u and four hex digits.
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '<':
    case '>':
    case '&':
      appendU(out, c);
      break;
    default:
      if (c < 0x20)
        appendU(out, c);
      else
        out += static_cast<char>(c);
  }
}

// The UTF-8 sequence at s[i] (its first byte 0x80 or above): as it is, U+2028 and U+2029
// escaped, a broken one as U+FFFD. Returns the number of bytes it took.
std::size_t appendNonAscii(std::string& out, std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = utf8SequenceLength(s, i);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
  if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    appendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of plain bytes, most of a compiler line, goes in one append.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendNonAscii(out, s, i);
      continue;
    }
    appendEscaped(out, c);
    ++i;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

void ObjectWriter::name(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  appendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
  name(key);
  appendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::textUnlessEmpty(std::string_view key, std::string_view value) {
  return value.empty() ? *this : text(key, value);
}

ObjectWriter& ObjectWriter::flag(std::string_view key, bool value) {
  name(key);
  out_ += boolean(value);
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view key, long long value) {
  name(key);
  out_ += std::to_string(value);
  return *this;
}

namespace {

// Sets key to value in members, kept in ascending byte order of the keys (std::string compares
// by char_traits<char>, which compares bytes as unsigned).
template <class Members, class Value>
void put(Members& members, std::string key, Value value) {
  auto at =
      std::lower_bound(members.begin(), members.end(), key,
                       [](const auto& member, const std::string& k) { return member.first < k; });
  if (at != members.end() && at->first == key)
    at->second = std::move(value);
  else
    members.emplace(at, std::move(key), std::move(value));
}

}  // namespace

Event& Event::text(std::string key, std::string_view value) {
  put(members_, std::move(key), std::string(value));
  return *this;
}

Event& Event::flag(std::string key, bool value) {
  put(members_, std::move(key), value);
  return *this;
}

Event& Event::number(std::string key, long long value) {
  put(members_, std::move(key), value);
  return *this;
}

std::string Event::line() const {
  std::string out;
  ObjectWriter o(out);
  for (const auto& [key, value] : members_) {
    if (const auto* s = std::get_if<std::string>(&value))
      o.text(key, *s);
    else if (const auto* b = std::get_if<bool>(&value))
      o.flag(key, *b);
    else
      o.number(key, std::get<long long>(value));
  }
  o.close();
  out += '\n';
  return out;
}

// Each event is built in place and returned as it is (a chain of text() calls would return a
// reference, and the event would be copied).
Event Event::step(std::string_view name) {
  Event e;
  e.text("t", "step").text("s", name);
  return e;
}

Event Event::log(std::string_view line) {
  Event e;
  e.text("t", "log").text("m", line);
  return e;
}

Event Event::progress(std::string_view key, std::string_view line) {
  Event e;
  e.text("t", "progress").text("k", key).text("m", line);
  return e;
}

Event Event::done(bool uploaded) {
  Event e;
  e.text("t", "done").flag("ok", true).flag("uploaded", uploaded);
  return e;
}

Event Event::failed(std::string_view message) {
  Event e;
  e.text("t", "done").flag("ok", false).text("error", message);
  return e;
}

Event Event::open(std::string_view port, unsigned baud) {
  Event e;
  e.text("t", "open").text("port", port).number("baud", baud);
  return e;
}

Event Event::serial(std::string_view text) {
  Event e;
  e.text("t", "serial").text("m", text);
  return e;
}

void Event::appendLog(std::string& out, std::string_view line) {
  out += "{\"m\":";
  appendString(out, line);
  out += ",\"t\":\"log\"}\n";
}

}  // namespace tw::json
