#include "base/json_read.h"

#include <boost/json/basic_parser_impl.hpp>

#include "base/text.h"

namespace tw::json {

namespace bj = boost::json;

namespace {

std::optional<unsigned> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int digit = hexDigitValue(s[k]);
    if (digit < 0) return std::nullopt;
    v = (v << 4) | unsigned(digit);
  }
  return v;
}

// The escape at in[i] ("\uXXXX"): its length when it is a proper surrogate pair (12) or no
// surrogate at all (0); nullopt for a lone surrogate.
std::optional<std::size_t> surrogateEscape(std::string_view in, std::size_t i) {
  std::optional<unsigned> u = hex4(in, i + 2);
  if (!u || *u < 0xD800 || *u > 0xDFFF) return 0;
  if (*u <= 0xDBFF && in.substr(i + 6, 2) == "\\u") {
    std::optional<unsigned> low = hex4(in, i + 8);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) return 12;
  }
  return std::nullopt;
}

// Boost.JSON rejects both bytes that are not UTF-8 and escaped lone surrogates inside strings.
// This pass rewrites them inside strings (raw bytes as the three bytes of U+FFFD, one per bad
// byte; lone surrogate escapes as "\ufffd") and leaves everything else alone, so text outside
// strings stays exactly as malformed as it was.
std::string repairStrings(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!inString || c == '"') {
      out += char(c);
      if (c == '"') inString = !inString;
      ++i;
    } else if (c == '\\' && i + 1 < in.size()) {
      std::size_t n = 2;
      if (in[i + 1] == 'u') {
        std::optional<std::size_t> pair = surrogateEscape(in, i);
        if (!pair) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        if (*pair) n = *pair;
      }
      out.append(in.substr(i, n));
      i += n;
    } else if (c >= 0x80) {
      std::size_t n = utf8SequenceLength(in, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
    } else {
      out += char(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

// A document may nest thousands of levels deep: its values are taken apart one level at a time
// rather than by a destructor call per level, which could run out of stack.
Value::~Value() {
  if (kids_.empty()) return;
  std::vector<Value> pending = std::move(kids_);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    for (Value& kid : last.kids_) pending.push_back(std::move(kid));
    last.kids_.clear();
  }
}

// Builds a Value while Boost.JSON parses: going through the parser's events rather than its
// document keeps every member, duplicates included, in its place.
class Builder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Value root;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return open(Value::Kind::object); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code&) { return open(Value::Kind::array); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    Value& v = add(Value::Kind::string);
    v.text_ = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_null(bj::error_code&) {
    add(Value::Kind::null);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    add(Value::Kind::boolean).flag_ = b;
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return number(); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return number(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return number(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The new value: the root, an array's next entry or an object's member under the last key.
  // Only the innermost open container grows, so the pointers to the open ones stay valid.
  Value& add(Value::Kind kind) {
    Value* v = &root;
    if (!open_.empty()) {
      Value& parent = *open_.back();
      parent.kids_.emplace_back();
      v = &parent.kids_.back();
      if (parent.kind_ == Value::Kind::object) {
        v->name_ = std::move(key_);
        key_.clear();
      }
    }
    v->kind_ = kind;
    return *v;
  }
  bool open(Value::Kind kind) {
    open_.push_back(&add(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool number() {
    add(Value::Kind::number);
    return true;
  }

  std::vector<Value*> open_;
  std::string key_;
  std::string text_;
};

std::optional<Value> parse(std::string_view text, const ReadOptions& options) {
  std::string repaired;
  if (options.badText == BadText::repair) {
    repaired = repairStrings(text);
    text = repaired;
  }
  bj::parse_options parseOptions;
  parseOptions.max_depth = options.maxDepth;
  parseOptions.allow_invalid_utf8 = options.badText == BadText::keep;
  bj::basic_parser<Builder> parser(parseOptions);
  bj::error_code ec;
  std::size_t used = 0;
  if (options.firstValueOnly) {
    // With more input announced, the parser stops at the end of the first complete value.
    parser.write_some(true, text.data(), text.size(), ec);
    if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  } else {
    used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) return std::nullopt;  // more after the value
  }
  if (ec || !parser.done()) return std::nullopt;
  return std::move(parser.handler().root);
}

bool readMembers(const Value& object, std::initializer_list<Field> fields) {
  if (!object.isObject()) return false;
  for (const Value& member : object.items())
    for (const Field& field : fields)
      if (equalsIgnoringAsciiCase(member.name(), field.name) && !field.read(member)) return false;
  return true;
}

}  // namespace tw::json
