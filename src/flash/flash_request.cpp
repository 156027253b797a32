#include "flash/flash_request.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>

#include "base/json_read.h"
#include "toolchain/patterns.h"
#include "base/text.h"

namespace tw::flash {
namespace {

namespace bj = boost::json;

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

// Boost.JSON rejects both bytes that are not UTF-8 and escaped lone surrogates inside strings;
// our clients expect them read as U+FFFD. This pass rewrites them inside strings (raw bytes as
// the three bytes of U+FFFD, one per bad byte; lone surrogate escapes as "\ufffd") and leaves
// everything else alone, so text outside strings stays exactly as malformed as it was.
std::string repairStrings(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!inString) {
      out += char(c);
      if (c == '"') inString = true;
      ++i;
    } else if (c == '"') {
      out += '"';
      inString = false;
      ++i;
    } else if (c == '\\' && i + 1 < in.size()) {
      if (in[i + 1] == 'u') {
        std::optional<unsigned> u = hex4(in, i + 2);
        if (u && *u >= 0xD800 && *u <= 0xDFFF) {
          if (*u <= 0xDBFF && in.substr(i + 6, 2) == "\\u") {
            std::optional<unsigned> low = hex4(in, i + 8);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              out.append(in.substr(i, 12));  // a proper pair
              i += 12;
              continue;
            }
          }
          out += "\\ufffd";
          i += 6;
          continue;
        }
      }
      out.append(in.substr(i, 2));
      i += 2;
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

enum class Field { none, code, fqbn, port, ports, libraries, upload };

// "ports" is a field only for a request that takes a list of ports; elsewhere it is an unknown
// member like any other.
Field fieldOf(std::string_view name, bool withPorts) {
  if (json::sameName(name, "code")) return Field::code;
  if (json::sameName(name, "fqbn")) return Field::fqbn;
  if (json::sameName(name, "port")) return Field::port;
  if (withPorts && json::sameName(name, "ports")) return Field::ports;
  if (json::sameName(name, "libraries")) return Field::libraries;
  if (json::sameName(name, "upload")) return Field::upload;
  return Field::none;
}

// Event handler that fills a flashReq while Boost.JSON parses. Going through the events rather
// than a parsed value keeps every member in its order: the DOM keeps only one of two members
// with the same name (and not in its place), and would hide a wrong-typed earlier duplicate.
class ReqHandler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit ReqHandler(bool withPorts) : withPorts_(withPorts) {}

  flashReq req;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    bool ok = true;
    if (depth_ == 0)
      record_ = true;
    else
      ok = otherValue(ec);
    ++depth_;
    return ok;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    bool ok = true;
    if (atMember() && (field_ == Field::libraries || field_ == Field::ports)) {
      list_ = field_ == Field::libraries ? &req.Libraries : &req.Ports;
      list_->clear();
      inList_ = true;
    } else {
      ok = otherValue(ec);
    }
    ++depth_;
    return ok;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    if (depth_ == 1) inList_ = false;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = fieldOf(key_, withPorts_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (wantsString()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!wantsString()) return otherValue(ec);
    text_.append(s.data(), s.size());
    if (inList())
      list_->push_back(std::move(text_));
    else
      *stringField() = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_null(bj::error_code&) {
    if (inList()) {
      list_->emplace_back();
    } else if (atMember()) {
      if (stringField()) stringField()->clear();
      if (field_ == Field::libraries) req.Libraries.clear();
      if (field_ == Field::ports) req.Ports.clear();
      if (field_ == Field::upload) req.Upload.reset();
    }
    return true;
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (atMember() && field_ == Field::upload) {
      req.Upload = b;
      return true;
    }
    return otherValue(ec);
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return otherValue(ec); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return otherValue(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return otherValue(ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // A value directly inside the record, for the field named by the last key.
  bool atMember() const { return record_ && depth_ == 1; }
  // A string list entry: of "libraries", or of "ports".
  bool inList() const { return inList_ && depth_ == 2; }
  std::string* stringField() {
    if (!atMember()) return nullptr;
    switch (field_) {
      case Field::code:
        return &req.Code;
      case Field::fqbn:
        return &req.FQBN;
      case Field::port:
        return &req.Port;
      default:
        return nullptr;
    }
  }
  bool wantsString() { return inList() || stringField() != nullptr; }
  // A value of a kind that the place it stands in does not take: fine inside an ignored
  // member, a type error for the record itself, one of its fields or a list entry.
  bool otherValue(bj::error_code& ec) {
    bool ignored = record_ && ((depth_ == 1 && field_ == Field::none) || depth_ >= 2) && !inList();
    if (ignored) return true;
    ec = bj::error::syntax;  // any error: the request is bad
    return false;
  }

  int depth_ = 0;
  bool record_ = false;
  bool withPorts_;
  bool inList_ = false;
  std::vector<std::string>* list_ = nullptr;  // the list being read while inList_
  Field field_ = Field::none;
  std::string key_;
  std::string text_;
};

}  // namespace

std::optional<flashReq> decodeFlashReq(std::string_view body, bool withPorts) {
  std::string text = repairStrings(body);
  bj::parse_options options;
  options.max_depth = 10000;
  bj::basic_parser<ReqHandler> parser(options, withPorts);
  bj::error_code ec;
  // write_some stops at the end of the first complete value; whatever follows is not read.
  parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec || !parser.done()) return std::nullopt;
  return std::move(parser.handler().req);
}

namespace {

// The checks of both requests in their order; many takes "ports" in place of "port".
Result<CheckedRequest, Refusal> checkRequest(std::string_view method, std::string_view body,
                                             bool many) {
  const Refusal bad{400, "bad request"};
  if (method != "POST") return Refusal{405, "POST only"};
  std::optional<flashReq> req = decodeFlashReq(body, many);
  if (!req) return bad;
  CheckedRequest checked;
  checked.upload = many || req->Upload.value_or(true);
  if (trimSpace(req->Code).empty() || req->Code.size() > kMaxCodeBytes) return bad;
  const Patterns& re = patterns();
  if (!matches(re.fqbn, req->FQBN)) return bad;
  if (many) {
    const std::vector<std::string>& ports = req->Ports;
    if (ports.empty() || ports.size() > kMaxBoards) return bad;
    for (auto it = ports.begin(); it != ports.end(); ++it)
      if (!matches(re.port, *it) || std::find(ports.begin(), it, *it) != it) return bad;
  } else if (checked.upload && !matches(re.port, req->Port)) {
    return bad;
  }
  if (req->Libraries.size() > kMaxLibraries) return bad;
  for (const std::string& entry : req->Libraries) {
    std::string_view name = trimSpace(entry);
    if (!matches(re.lib, name)) return Refusal{400, "bad library name"};
    checked.libraries.emplace_back(name);
  }
  checked.req = std::move(*req);
  return checked;
}

}  // namespace

Result<CheckedRequest, Refusal> checkFlashRequest(std::string_view method, std::string_view body) {
  return checkRequest(method, body, false);
}

Result<CheckedRequest, Refusal> checkFlashManyRequest(std::string_view method,
                                                      std::string_view body) {
  return checkRequest(method, body, true);
}

}  // namespace tw::flash
