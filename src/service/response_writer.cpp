// Every answer goes through Beast's serializer; a stream's pieces are Beast's chunks.
#include "service/response_writer.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tw::http {

using boost::system::error_code;
namespace {

namespace bhttp = boost::beast::http;

// A field value as it may go on the wire: line breaks become spaces, so that no value can end
// the header early.
std::string fieldValue(std::string_view v) {
  // Each replaced byte becomes one space, so the length stays the same. A NUL is replaced too.
  std::string out(v);
  for (auto& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// fill() leaves these out of the handler's fields and sets its own, since they must agree with how
// the body is really sent.
bool isFramingField(std::string_view name) {
  return equalsIgnoringAsciiCase(name, "Content-Length") ||
         equalsIgnoringAsciiCase(name, "Transfer-Encoding") ||
         equalsIgnoringAsciiCase(name, "Connection");
}

// Runs Beast's serializer over a message and appends its bytes to out: the header alone when
// headerOnly, else the whole message.
template <class Body>
void serialize(bhttp::response<Body>& msg, bool headerOnly, std::string& out) {
  const std::size_t start = out.size();
  bhttp::response_serializer<Body> sr(msg);
  // With split on, the serializer gives the header apart from the body, so that the loop can stop
  // right after it.
  sr.split(headerOnly);
  error_code ec;
  while (!(headerOnly ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  // A status without a reason phrase goes out with an empty one, where Beast writes a
  // placeholder.
  constexpr std::string_view kUnknown = "<unknown-status>";
  if (bhttp::obsolete_reason(msg.result()) == kUnknown) {
    // The search begins at start, since out may hold earlier bytes, and counts only in the status
    // line, so that a field value with the same text stays.
    const auto at = out.find(kUnknown, start);
    if (at != std::string::npos && at < out.find("\r\n", start)) out.erase(at, kUnknown.size());
  }
}

}  // namespace

WireWriter::WireWriter(std::shared_ptr<ByteSink> sink, Framing framing)
    : sink_(std::move(sink)), framing_(framing) {}

Headers& WireWriter::header() { return headers_; }

void WireWriter::writeHeader(int status) {
  std::lock_guard lock(mu_);
  // The first status wins, and none counts once the header is out; 0 means not set. A number out
  // of range, such as 99, becomes 500.
  if (status_ != 0 || headSent_) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool WireWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (failed_ || sink_->failed()) return false;
  // Counted even when the bytes are dropped below: a HEAD answer takes its Content-Length from
  // this.
  bodyCount_ += data.size();
  if (bodyAllowed() && !framing_.headRequest) pending_.append(data);
  return true;
}

bool WireWriter::flush() {
  std::lock_guard lock(mu_);
  if (failed_ || sink_->failed()) return false;
  out_.clear();
  // The header goes first, even with no body bytes yet. Building it also sets chunked_, which
  // appendPending() needs to frame the bytes.
  if (!headSent_) out_ = streamHead();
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
    // The lock is released before the wait, so that other threads can write meanwhile.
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
      out = whole();
    } else {
      appendPending(out);
      if (chunked_) out += boost::beast::buffers_to_string(bhttp::make_chunk_last());
    }
  }
  // closeAfter is read only now, since whole() may set it through fill(). After a failure out is
  // empty, so a chunked answer ends without its last chunk and the client can tell that it was
  // cut.
  sink_->finish(std::move(out), framing_.closeAfter || failed_);
}

void WireWriter::fail() {
  std::lock_guard lock(mu_);
  // Set before the header is built, so that the 500 carries "Connection: close".
  framing_.closeAfter = true;
  if (headSent_) {
    failed_ = true;
    return;
  }
  // What the handler set or wrote is dropped. bodyCount_ has to change together with pending_, as
  // Content-Length is made from it.
  headers_ = Headers();
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  headers_.set("X-Content-Type-Options", "nosniff");
  status_ = 500;
  pending_ = "internal server error\n";
  bodyCount_ = pending_.size();
}

// Like the other private helpers, it takes no lock: the caller holds mu_, which cannot be locked
// twice by one thread.
int WireWriter::code() const { return status_ ? status_ : 200; }

bool WireWriter::bodyAllowed() const {
  const int c = code();
  return !(c / 100 == 1 || c == 204 || c == 304);
}

// The answer's header as Beast fields: the handler's fields in their order (without the
// framing ones), then Content-Length or Transfer-Encoding, then Connection.
template <class Body>
void WireWriter::fill(bhttp::response<Body>& msg, bool streaming) {
  headSent_ = true;
  const int c = code();
  msg.version(11);
  msg.result(static_cast<unsigned>(c));
  // A "close" has to be found before the next loop skips the Connection fields and before the
  // writer's own is chosen at the end.
  for (const auto& f : headers_.beast()) {
    if (equalsIgnoringAsciiCase(f.name_string(), "Connection") &&
        hasListElement(f.value(), "close"))
      framing_.closeAfter = true;
  }
  for (const auto& f : headers_.beast()) {
    if (isFramingField(f.name_string())) continue;
    // insert, unlike set, keeps repeated fields such as Set-Cookie.
    msg.insert(f.name_string(), fieldValue(f.value()));
  }
  if (bodyAllowed()) {
    if (!streaming) {
      // A HEAD answer with nothing written gets no Content-Length, since 0 would claim that the
      // GET body is empty.
      if (!framing_.headRequest || bodyCount_ > 0)
        msg.set(bhttp::field::content_length, std::to_string(bodyCount_));
    } else if (!framing_.headRequest) {
      if (framing_.version >= 11) {
        chunked_ = true;
        msg.chunked(true);
      } else {
        framing_.closeAfter = true;  // an HTTP/1.0 stream ends where the connection does
      }
    }
  }
  if (framing_.closeAfter) {
    msg.set(bhttp::field::connection, "close");
  } else if (framing_.version < 11) {
    // HTTP/1.0 closes by default, so staying open must be said; HTTP/1.1 stays open without a
    // field.
    msg.set(bhttp::field::connection, "keep-alive");
  }
}

std::string WireWriter::streamHead() {
  bhttp::response<bhttp::empty_body> msg;
  fill(msg, true);
  std::string out;
  serialize(msg, true, out);
  return out;
}

std::string WireWriter::whole() {
  std::string out;
  if (framing_.headRequest || pending_.empty()) {
    bhttp::response<bhttp::empty_body> msg;
    fill(msg, false);
    serialize(msg, true, out);
    out += pending_;
  } else {
    bhttp::response<bhttp::string_body> msg;
    fill(msg, false);
    msg.body() = std::move(pending_);
    serialize(msg, false, out);
  }
  pending_.clear();
  return out;
}

void WireWriter::appendPending(std::string& out) {
  // A chunk of size zero would end the body, so nothing is added for no bytes. Five bytes "hello"
  // go out as a line "5", then the data and a line end.
  if (pending_.empty()) return;
  if (chunked_) {
    out += boost::beast::buffers_to_string(bhttp::make_chunk(boost::asio::buffer(pending_)));
  } else {
    out += pending_;
  }
  pending_.clear();
}

std::string continueAnswer() {
  bhttp::response<bhttp::empty_body> msg(bhttp::status::continue_, 11);
  std::string out;
  serialize(msg, true, out);
  return out;
}

}  // namespace tw::http
