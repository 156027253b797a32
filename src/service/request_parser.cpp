// The request framing on Boost.Beast's basic_parser, whose callbacks hand us each field and
// each piece of the body. Beast's own field container is not used: it cannot hold a field over
// 64 KiB (it throws), while the header limit allows one of nearly 1 MiB.
#include "service/request_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace tw::http {

namespace bhttp = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;
using Step = RequestParser::Step;

namespace {

std::uint32_t clamp32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(const RequestParser::Limits& limits) : limits_(limits) {
    headerRoom(limits.header);
    // Any Content-Length that fits a signed 64-bit number is taken (the body is cut at its
    // limit); a larger one is absurd and refused.
    body_limit(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }

  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;  // as received
  std::string body;
  bool cut = false;             // body data arrived past the body limit
  std::uint64_t chunkLeft = 0;  // data bytes of the current chunk still to come

  // Beast applies its header limit to the input of one call, counted from where the part it
  // still has to read begins; the request line and the fields it has used before do not count.
  // So the limit it gets is what the header has left of ours.
  void headerRoom(std::size_t room) {
    room_ = room;
    header_limit(clamp32(room));
  }

 private:
  void on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
    const std::size_t line = m.size() + t.size() + 12;  // "M T HTTP/1.1\r\n"
    headerRoom(room_ > line ? room_ - line : 0);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    if (is_header_done()) return;  // a trailer field
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    chunkLeft = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view data, error_code& ec) override {
    std::size_t n = take(data, ec);
    chunkLeft = remain - n;
    return n;
  }
  void on_finish_impl(error_code&) override {}

  // Keeps body bytes up to the limit; a byte past it stops the parse.
  std::size_t take(string_view data, error_code& ec) {
    const std::size_t room = limits_.body - std::min(limits_.body, body.size());
    if (data.size() <= room) {
      body.append(data.data(), data.size());
      return data.size();
    }
    body.append(data.data(), room);
    cut = true;
    ec = bhttp::error::body_limit;
    return room;
  }

  RequestParser::Limits limits_;
  std::size_t room_ = 0;
};

}  // namespace

struct RequestParser::Impl {
  explicit Impl(const Limits& l) : limits(l), parser(l) {}

  // The fields in our container: in the order received, repeated names moved up behind the
  // first field of their name.
  void takeFields() {
    auto& in = parser.fields;
    std::unordered_map<std::string, std::size_t> firstOf;
    std::vector<std::size_t> group(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      group[i] = firstOf.emplace(asciiLower(in[i].first), i).first->second;
    std::vector<std::size_t> order(in.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return group[a] < group[b]; });
    for (std::size_t i : order) headers.add(in[i].first, in[i].second);
    in.clear();
    in.shrink_to_fit();
  }

  Step finish(Step s) {
    final = s;
    return s;
  }

  Limits limits;
  Parser parser;
  Headers headers;
  bool headerSeen = false;
  std::size_t headerUsed = 0;  // header bytes that earlier calls of the parser used
  std::optional<Step> final;
};

RequestParser::RequestParser(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestParser::~RequestParser() = default;

Step RequestParser::put(std::string_view input, std::size_t& used) {
  used = 0;
  Impl& s = *impl_;
  Parser& p = s.parser;
  if (s.final) return *s.final;
  for (;;) {
    if (p.is_header_done() && !s.headerSeen) {
      s.headerSeen = true;
      s.takeFields();
      p.eager(true);  // from here on one call reads as many chunks as there are
      return Step::header;
    }
    if (p.is_done()) return s.finish(Step::done);
    // A body with a Content-Length at the limit and more declared: nothing more is read.
    if (p.is_header_done() && !p.chunked() && p.body.size() >= s.limits.body)
      return s.finish(Step::bodyCut);

    // Between chunks (the line ending the last chunk's data, a chunk-size line with its
    // extensions, or the last chunk with its trailers) the parser sees no more than the framing
    // limit, so that an element longer than that is refused however its bytes arrive. Inside a
    // chunk it sees that chunk's data only, so that it cannot run on into the next element.
    std::string_view window = input.substr(used);
    const bool chunked = p.is_header_done() && p.chunked();
    const bool framing = chunked && p.chunkLeft == 0;
    if (framing) {
      window = window.substr(0, s.limits.framing);
    } else if (chunked && p.chunkLeft < window.size()) {
      window = window.substr(0, static_cast<std::size_t>(p.chunkLeft));
    }
    if (!p.is_header_done())
      p.headerRoom(s.limits.header - std::min(s.limits.header, s.headerUsed));
    error_code ec;
    const std::size_t n = p.put(boost::asio::const_buffer(window.data(), window.size()), ec);
    used += n;
    if (!s.headerSeen) s.headerUsed += n;  // the call that ends the header reads nothing past it
    if (p.cut) return s.finish(Step::bodyCut);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec == bhttp::error::header_limit && !p.is_header_done()) return s.finish(Step::tooLarge);
    if (ec) return s.finish(Step::bad);
    if (n > 0) continue;
    if (framing && window.size() >= s.limits.framing) return s.finish(Step::bad);
    return Step::more;
  }
}

const std::string& RequestParser::method() const { return impl_->parser.method; }
const std::string& RequestParser::target() const { return impl_->parser.target; }
unsigned RequestParser::version() const { return impl_->parser.version; }
Headers& RequestParser::headers() { return impl_->headers; }
bool RequestParser::complete() const { return impl_->parser.is_done(); }
bool RequestParser::keepAlive() const {
  return impl_->parser.is_header_done() && impl_->parser.keep_alive();
}
std::string& RequestParser::body() { return impl_->parser.body; }

}  // namespace tw::http
