// Beast is used here only for its table of reason phrases.
#include "service/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <vector>

namespace tw::http {
namespace {

std::string reasonPhrase(int code) {
  namespace bhttp = boost::beast::http;
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (reason == "<unknown-status>") return {};
  return std::string(reason);
}

// A field value as it may go on the wire: line breaks become spaces, so that no value can end
// the header early.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  for (auto& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool isFramingField(std::string_view name) {
  return equalsIgnoringAsciiCase(name, "Content-Length") ||
         equalsIgnoringAsciiCase(name, "Transfer-Encoding") ||
         equalsIgnoringAsciiCase(name, "Connection");
}

}  // namespace

WireWriter::WireWriter(std::shared_ptr<ByteSink> sink, Framing framing)
    : sink_(std::move(sink)), framing_(framing) {}

Headers& WireWriter::header() { return headers_; }

void WireWriter::writeHeader(int status) {
  std::lock_guard lock(mu_);
  if (status_ != 0 || headSent_) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool WireWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (failed_ || sink_->failed()) return false;
  bodyCount_ += data.size();
  if (bodyAllowed() && !framing_.headRequest) pending_.append(data);
  return true;
}

bool WireWriter::flush() {
  std::lock_guard lock(mu_);
  if (failed_ || sink_->failed()) return false;
  out_.clear();
  if (!headSent_) out_ = head(true);
  appendPending(out_);
  if (out_.empty()) return true;
  if (!sink_->send(out_)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool WireWriter::drain() {
  {
    std::lock_guard lock(mu_);
    if (failed_) return false;
  }
  return sink_->drain();
}

void WireWriter::finish() {
  std::lock_guard lock(mu_);
  std::string out;
  if (!failed_ && !sink_->failed()) {
    if (!headSent_) {
      out = head(false);
      out += pending_;
      pending_.clear();
    } else {
      appendPending(out);
      if (chunked_) out += "0\r\n\r\n";
    }
  }
  sink_->finish(std::move(out), framing_.closeAfter || failed_);
}

void WireWriter::fail() {
  std::lock_guard lock(mu_);
  framing_.closeAfter = true;
  if (headSent_) {
    failed_ = true;
    return;
  }
  headers_ = Headers();
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  headers_.set("X-Content-Type-Options", "nosniff");
  status_ = 500;
  pending_ = "internal server error\n";
  bodyCount_ = pending_.size();
}

int WireWriter::code() const { return status_ ? status_ : 200; }

bool WireWriter::bodyAllowed() const {
  const int c = code();
  return !(c / 100 == 1 || c == 204 || c == 304);
}

std::string WireWriter::head(bool streaming) {
  headSent_ = true;
  const int c = code();
  std::string s = "HTTP/1.1 " + std::to_string(c) + " " + reasonPhrase(c) + "\r\n";
  for (const auto& [name, value] : headers_.fields()) {
    if (equalsIgnoringAsciiCase(name, "Connection") && hasListElement(value, "close"))
      framing_.closeAfter = true;
  }
  for (const auto& [name, value] : headers_.fields()) {
    if (isFramingField(name)) continue;
    s += name + ": " + fieldValue(value) + "\r\n";
  }
  if (bodyAllowed()) {
    if (!streaming) {
      if (!framing_.headRequest || bodyCount_ > 0)
        s += "Content-Length: " + std::to_string(bodyCount_) + "\r\n";
    } else if (!framing_.headRequest) {
      if (framing_.version >= 11) {
        chunked_ = true;
        s += "Transfer-Encoding: chunked\r\n";
      } else {
        framing_.closeAfter = true;  // an HTTP/1.0 stream ends where the connection does
      }
    }
  }
  if (framing_.closeAfter) {
    s += "Connection: close\r\n";
  } else if (framing_.version < 11) {
    s += "Connection: keep-alive\r\n";
  }
  s += "\r\n";
  return s;
}

void WireWriter::appendPending(std::string& out) {
  if (pending_.empty()) return;
  if (chunked_) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    out += size;
    out += pending_;
    out += "\r\n";
  } else {
    out += pending_;
  }
  pending_.clear();
}

}  // namespace tw::http
