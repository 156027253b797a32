// What the server makes of a request's header once the parser has read it: it refuses framing
// that two parties could read differently and a target it cannot read, and gathers what the
// connection must know to answer. Pure functions.
#pragma once

#include <string_view>

#include "base/result.h"
#include "service/http.h"

namespace tw::http {

struct RequestHead {
  // Method, target and its parts, and the host (the absolute target's authority, else the Host
  // field). The fields and the body are the connection's to add.
  Request request;
  // "OPTIONS *", which the server answers itself.
  bool serverOptions = false;
  // The client waits for "100 Continue" before it sends its body.
  bool wantsContinue = false;
};

// An error, to be answered 400 "bad request", for a Transfer-Encoding other than "chunked"
// alone, chunked framing on HTTP/1.0 or beside a Content-Length, more than one Host field, and a
// target that is neither origin nor absolute form (or "*" for OPTIONS).
Result<RequestHead> readRequestHead(std::string_view method, std::string_view target,
                                    unsigned version, const Headers& fields);

}  // namespace tw::http
