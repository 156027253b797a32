// Beast's request_parser with a body type that keeps bytes up to the limit and then stops the
// parse, so that the handler still sees the body up to there.
#include "service/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tw::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Step = RequestReader::Step;

namespace {

// A string body that holds at most `limit` bytes; a byte past them ends the parse with
// error::body_limit and sets `cut`.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool cut = false;

    // Keeps bytes up to the limit; a byte past it ends the parse.
    std::size_t take(const char* p, std::size_t size, error_code& ec) {
      const std::size_t room = limit - std::min(limit, data.size());
      const std::size_t n = std::min(room, size);
      data.append(p, n);
      if (n < size) {
        cut = true;
        ec = bhttp::error::body_limit;
      }
      return n;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && !ec; ++it) {
        boost::asio::const_buffer b(*it);
        taken += v_.take(static_cast<const char*>(b.data()), b.size(), ec);
      }
      return taken;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using Parser = bhttp::request_parser<CappedBody>;

}  // namespace

struct RequestReader::Impl {
  explicit Impl(const Limits& l)
      : limits(l),
        chunkHeader([this](std::uint64_t size, boost::beast::string_view, error_code&) {
          chunkLeft = size;
        }),
        chunkBody([this](std::uint64_t remain, boost::beast::string_view data, error_code& ec) {
          const std::size_t n = parser.get().body().take(data.data(), data.size(), ec);
          chunkLeft = remain - n;
          return n;
        }) {
    // Any Content-Length that fits a signed 64-bit number is taken (the body is cut at its
    // limit); a larger one is absurd and refused.
    parser.body_limit(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    parser.get().body().limit = l.body;
    parser.on_chunk_header(chunkHeader);
    parser.on_chunk_body(chunkBody);
  }

  Step finish(Step s) {
    final = s;
    return s;
  }

  // The header is complete: its method, target and fields are taken, and from now on the body
  // is read as it comes.
  Step takeHeader() {
    headerSeen = true;
    // Beast keeps the method and target strings in the field container: taken first.
    const auto& m = parser.get();
    method.assign(m.method_string().data(), m.method_string().size());
    target.assign(m.target().data(), m.target().size());
    // The fields move to the request; trailers, should any come, land in the emptied
    // container and are dropped with it.
    headers = Headers(std::move(static_cast<bhttp::fields&>(parser.get())));
    parser.eager(true);
    return Step::header;
  }

  // How much of the input the parser may see next. The header sees no more than what is left
  // of its limit. Between chunks (the line ending the last chunk's data, a chunk-size line with
  // its extensions, or the last chunk with its trailers) the parser sees no more than the
  // framing limit, so that an element longer than that is refused however its bytes arrive;
  // inside a chunk it sees that chunk's data only, so that it cannot run on into the next
  // element.
  std::size_t windowLimit() {
    if (!parser.is_header_done()) {
      const std::size_t left = limits.header - std::min(limits.header, headerUsed);
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(left, UINT32_MAX)));
      return left;
    }
    if (!parser.chunked()) return std::string_view::npos;
    if (chunkLeft == 0) return limits.framing;
    return static_cast<std::size_t>(chunkLeft);
  }

  Limits limits;
  // The parser keeps references to these: they track where a chunk's data ends.
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> chunkHeader;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, error_code&)> chunkBody;
  Parser parser;
  std::size_t headerUsed = 0;   // header bytes that earlier calls of the parser used
  std::uint64_t chunkLeft = 0;  // data bytes of the current chunk still to come
  Headers headers;
  std::string method, target;
  bool headerSeen = false;
  std::optional<Step> final;
};

RequestReader::RequestReader(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;

Step RequestReader::put(std::string_view input, std::size_t& used) {
  used = 0;
  Impl& s = *impl_;
  Parser& p = s.parser;
  if (s.final) return *s.final;
  for (;;) {
    if (p.is_header_done() && !s.headerSeen) return s.takeHeader();
    if (p.is_done()) return s.finish(Step::done);
    const auto& body = p.get().body();
    if (body.cut) return s.finish(Step::bodyCut);
    // A body with a Content-Length at the limit and more declared: nothing more is read.
    if (p.is_header_done() && !p.chunked() && body.data.size() >= s.limits.body)
      return s.finish(Step::bodyCut);

    const bool framing = p.is_header_done() && p.chunked() && s.chunkLeft == 0;
    const std::size_t windowLimit = s.windowLimit();
    const std::string_view window = input.substr(used).substr(0, windowLimit);
    error_code ec;
    std::size_t n = 0;
    try {
      n = p.put(boost::asio::const_buffer(window.data(), window.size()), ec);
    } catch (const std::length_error&) {
      // Beast's container holds no field value over 65533 bytes and throws from the parser's
      // field callback: a header field that long is refused as too large; a trailer field
      // that long is bad framing.
      return s.finish(p.is_header_done() ? Step::bad : Step::tooLarge);
    }
    used += n;
    if (!s.headerSeen) s.headerUsed += n;
    if (p.get().body().cut) return s.finish(Step::bodyCut);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec == bhttp::error::header_limit && !p.is_header_done()) return s.finish(Step::tooLarge);
    if (ec) return s.finish(Step::bad);
    if (n > 0) continue;
    if (!p.is_header_done() && window.size() >= windowLimit) return s.finish(Step::tooLarge);
    if (framing && window.size() >= windowLimit) return s.finish(Step::bad);
    return Step::more;
  }
}

std::string RequestReader::method() const { return impl_->method; }
std::string RequestReader::target() const { return impl_->target; }
unsigned RequestReader::version() const { return impl_->parser.get().version(); }
Headers& RequestReader::headers() { return impl_->headers; }
bool RequestReader::complete() const { return impl_->parser.is_done(); }
bool RequestReader::keepAlive() const {
  return impl_->parser.is_header_done() && impl_->parser.keep_alive();
}
std::string& RequestReader::body() { return impl_->parser.get().body().data; }

}  // namespace tw::http
