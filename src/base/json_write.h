// The JSON the service writes, all of it through this one writer: compact, HTML-safe strings
// ("<", ">", "&", U+2028 and U+2029 as \u escapes), short escapes for BS, FF, LF, CR and TAB,
// \u00XX for other control bytes, and U+FFFD for every byte that is not part of valid UTF-8.
// An ObjectWriter writes members in the order they are given (the answers keep their wire
// order); an Event is a flat object written with its keys in ascending byte order, one per line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);
inline const char* boolean(bool b) { return b ? "true" : "false"; }

// Appends one object to out: '{' now, each member as it is given, '}' at close().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& text(std::string_view key, std::string_view value);
  // text, but nothing at all when value is empty.
  ObjectWriter& textUnlessEmpty(std::string_view key, std::string_view value);
  ObjectWriter& flag(std::string_view key, bool value);
  ObjectWriter& number(std::string_view key, long long value);
  // A list of objects, one per item: write(ObjectWriter&, item) gives each one's members.
  template <class Items, class Write>
  ObjectWriter& list(std::string_view key, const Items& items, Write write) {
    name(key);
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      ObjectWriter record(out_);
      write(record, item);
      record.close();
    }
    out_ += ']';
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  void name(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

// One event of a stream (the flash job's, the serial monitor's): a flat JSON object of text,
// boolean and number members, written with its keys in ascending byte order whatever order
// they were set in, and followed by one LF.
class Event {
 public:
  Event& text(std::string key, std::string_view value);
  Event& flag(std::string key, bool value);
  Event& number(std::string key, long long value);
  std::string line() const;

  static Event step(std::string_view name);                            // {"s":name,"t":"step"}
  static Event log(std::string_view line);                             // {"m":line,"t":"log"}
  static Event progress(std::string_view key, std::string_view line);  // "k", "m", "t"
  static Event done(bool uploaded);                         // {"ok":true,"t":"done","uploaded":...}
  static Event failed(std::string_view message);            // {"error":...,"ok":false,"t":"done"}
  static Event open(std::string_view port, unsigned baud);  // {"baud":B,"port":P,"t":"open"}
  static Event serial(std::string_view text);               // {"m":text,"t":"serial"}

  // Appends the line of log(line) to out without building the event: the fast path for the
  // compiler output that makes up most of a job's stream.
  static void appendLog(std::string& out, std::string_view line);

 private:
  // In ascending byte order of their keys; an event has at most four.
  std::vector<std::pair<std::string, std::variant<std::string, bool, long long>>> members_;
};

}  // namespace tw::json
