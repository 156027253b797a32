#include "service/request_head.h"

#include <cstddef>
#include <string>
#include <utility>

#include "service/request_target.h"

namespace tw::http {

Result<RequestHead> readRequestHead(std::string_view method, std::string_view target,
                                    unsigned version, const Headers& fields) {
  std::size_t codings = 0;
  bool chunked = false;
  bool transferEncoding = false;
  bool wantsContinue = false;
  for (const auto& [name, value] : fields.fields()) {
    if (equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      transferEncoding = true;
      for (auto coding : listElements(value)) {
        ++codings;
        chunked = equalsIgnoringAsciiCase(coding, "chunked");
      }
    } else if (equalsIgnoringAsciiCase(name, "Expect") && hasListElement(value, "100-continue")) {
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
  if (req.host.empty()) req.host = fields.get("Host");
  return head;
}

}  // namespace tw::http
