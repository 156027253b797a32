/*
 * Checks a parsed header for ambiguous framing, then splits the target and settles the host. One
 * pass over the fields gathers the transfer codings and the Expect wish, and the refusals follow
 * before any request is built. The caller's fields are only read, so the returned request has no
 * headers or body yet.
 */
#include "service/request_head.h"

#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "service/request_target.h"

namespace tw::http {

Result<RequestHead> readRequestHead(std::string_view method, std::string_view target,
                                    unsigned version, const Headers& fields) {
  // Counted across all Transfer-Encoding fields: "gzip, chunked" gives 2, as do two fields of
  // "chunked" each, and both are refused. An empty list gives 0 and is refused too.
  std::size_t codings = 0;
  bool chunked = false;
  bool transferEncoding = false;
  bool wantsContinue = false;
  for (const auto& f : fields.beast()) {
    const std::string_view name = f.name_string();
    const std::string_view value = f.value();
    if (equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      transferEncoding = true;
      const boost::beast::http::token_list codingList(value);
      // A value that is not a clean list of tokens counts as a coding of its own, so that it
      // is refused rather than read one way here and another way by Beast's framing.
      if (!boost::beast::http::validate_list(boost::beast::http::opt_token_list(value))) ++codings;
      for (const auto& coding : codingList) {
        ++codings;
        // Holds the result for the last coding only, which suffices because the check below also
        // demands a count of exactly 1.
        chunked = equalsIgnoringAsciiCase(coding, "chunked");
      }
    } else if (equalsIgnoringAsciiCase(name, "Expect") && hasListElement(value, "100-continue")) {
      // Versions are major times ten plus minor, so 11 is HTTP/1.1; an HTTP/1.0 client's
      // expectation is ignored.
      wantsContinue = version >= 11;
    }
  }
  if (transferEncoding) {
    if (codings != 1 || !chunked) return Error("a transfer coding other than chunked alone");
    if (version < 11) return Error("chunked framing on HTTP/1.0");
    if (fields.count("Content-Length") > 0) return Error("chunked framing beside a Content-Length");
  }
  if (fields.count("Host") > 1) return Error("more than one Host field");

  RequestHead head;
  head.wantsContinue = wantsContinue;
  Request& req = head.request;
  req.method = std::string(method);
  req.target = std::string(target);
  head.serverOptions = method == "OPTIONS" && target == "*";
  if (!head.serverOptions) {
    auto parts = parseTarget(target);
    if (!parts) return parts.error();
    req.path = std::move(parts->path);
    req.rawPath = std::move(parts->rawPath);
    req.query = std::move(parts->query);
    req.host = std::move(parts->host);
  }
  // An absolute target's authority wins over the Host field. "OPTIONS *" skips parseTarget and so
  // takes its host here; with neither source the host stays empty.
  if (req.host.empty()) req.host = fields.get("Host");
  return head;
}

}  // namespace tw::http
