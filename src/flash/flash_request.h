// The body of a POST /flash request and its checks. The body is read by the member rules of
// base/json_read.h, with bytes that are not UTF-8 and escaped lone surrogates inside strings
// read as U+FFFD; only the first JSON value of the body counts, null leaves a field empty and
// a null document is an empty request.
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
  std::vector<std::string> Ports;  // POST /flash-many only
  std::optional<bool> Upload;      // absent or null: compile and upload
};

// Decodes the body; nullopt when it does not decode as one flashReq. withPorts reads "ports" as
// a list of strings (POST /flash-many); without it "ports" is an unknown member.
std::optional<flashReq> decodeFlashReq(std::string_view body, bool withPorts = false);

inline constexpr std::size_t kMaxCodeBytes = 300000;
inline constexpr std::size_t kMaxLibraries = 20;
inline constexpr std::size_t kMaxBoards = 16;  // ports of one POST /flash-many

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

// The same checks for POST /flash-many, with "ports" (1 to kMaxBoards different ports, each
// matching the port pattern) in place of "port"; such a job always uploads, and the request's
// "port" and "upload" members are not used.
Result<CheckedRequest, Refusal> checkFlashManyRequest(std::string_view method,
                                                      std::string_view body);

}  // namespace tw::flash
