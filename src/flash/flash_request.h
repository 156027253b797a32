// The body of a POST /flash request and its checks. Decoding follows the service's JSON reading
// rules: only the first JSON value of the body counts, member names match without regard to
// ASCII letter case, the later of two members for one field wins, unknown members are ignored,
// a value of the wrong type fails the whole request, null leaves a field empty, and bytes that
// are not UTF-8 or escaped lone surrogates inside strings become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::flash {

struct flashReq {
  std::string Code;
  std::string FQBN;
  std::string Port;
  std::vector<std::string> Libraries;
  std::optional<bool> Upload;  // absent or null: compile and upload
};

// Decodes the body; nullopt when it does not decode as one flashReq.
std::optional<flashReq> decodeFlashReq(std::string_view body);

inline constexpr std::size_t kMaxCodeBytes = 300000;
inline constexpr std::size_t kMaxLibraries = 20;

// A request that passed every check: the request as received, whether to upload, and the
// library names trimmed of white space.
struct CheckedRequest {
  flashReq req;
  bool upload = true;
  std::vector<std::string> libraries;
};

// The plain-text answer to a request that fails a check: its HTTP status and body.
struct Refusal {
  int status;
  std::string message;
};

// Runs the checks in their order (method, body, code, FQBN, port when uploading, the number of
// libraries, each library name); the first that fails gives the refusal.
Result<CheckedRequest, Refusal> checkFlashRequest(std::string_view method, std::string_view body);

}  // namespace tw::flash
