/*
 * Turns the body of a flash request into a checked request or a refusal. Both public checks share
 * one routine, and a flag selects between a single port and a list of ports. The body is first
 * decoded into a flashReq through field readers that write straight into its members. The checks
 * then run on that struct, and the first failure decides the answer.
 */
#include "flash/flash_request.h"

#include <algorithm>

#include "base/json_read.h"
#include "toolchain/patterns.h"
#include "base/text.h"

namespace tw::flash {
namespace {

// A text field: null leaves it empty.
json::Field textField(std::string_view name, std::string& out) {
  // The reader keeps a reference to out, so the target must outlive the returned field.
  return {name, [&out](const json::Value& v) {
            if (!v.isNull() && !v.isString()) return false;
            out = v.text();
            return true;
          }};
}

// A list of text: null leaves it empty, and so does a null entry.
json::Field listField(std::string_view name, std::vector<std::string>& out) {
  return {name, [&out](const json::Value& v) {
            if (!v.isNull() && !v.isArray()) return false;
            // Clearing first means that a second run of this reader replaces the list instead of
            // adding to it.
            out.clear();
            for (const json::Value& entry : v.items()) {
              if (!entry.isNull() && !entry.isString()) return false;
              // A null entry keeps its place as an empty string, so it still counts towards the
              // list's limit.
              out.push_back(entry.text());
            }
            return true;
          }};
}

}  // namespace

std::optional<flashReq> decodeFlashReq(std::string_view body, bool withPorts) {
  json::ReadOptions options;
  options.badText = json::BadText::repair;
  options.firstValueOnly = true;
  options.maxDepth = 10000;
  std::optional<json::Value> doc = json::parse(body, options);
  if (!doc) return std::nullopt;
  flashReq req;
  // The empty request returned here is refused later, because its code is empty.
  if (doc->isNull()) return req;
  json::Field upload{"upload", [&req](const json::Value& v) {
                       if (v.isNull())
                         req.Upload.reset();
                       else if (v.isBool())
                         req.Upload = v.flag();
                       else
                         return false;
                       return true;
                     }};
  // "ports" is read only for a request that takes a list of ports; elsewhere it is an unknown
  // member like any other, whatever it holds.
  json::Field ports = listField("ports", req.Ports);
  if (!withPorts) ports.read = [](const json::Value&) { return true; };
  if (!json::readMembers(*doc, {textField("code", req.Code), textField("fqbn", req.FQBN),
                                textField("port", req.Port), ports,
                                listField("libraries", req.Libraries), upload}))
    return std::nullopt;
  return req;
}

namespace {

// The checks of both requests in their order; many takes "ports" in place of "port".
Result<CheckedRequest, Refusal> checkRequest(std::string_view method, std::string_view body,
                                             bool many) {
  const Refusal bad{400, "bad request"};
  // This comes before decoding, so a wrong method gets 405 even when the body is malformed.
  if (method != "POST") return Refusal{405, "POST only"};
  std::optional<flashReq> req = decodeFlashReq(body, many);
  if (!req) return bad;
  CheckedRequest checked;
  checked.upload = many || req->Upload.value_or(true);
  // The limit counts bytes of the decoded, untrimmed code: 300000 pass, 300001 do not.
  if (trimSpace(req->Code).empty() || req->Code.size() > kMaxCodeBytes) return bad;
  const Patterns& re = patterns();
  if (!matches(re.fqbn, req->FQBN)) return bad;
  if (many) {
    const std::vector<std::string>& ports = req->Ports;
    if (ports.empty() || ports.size() > kMaxBoards) return bad;
    // The search covers only the ports before this one and returns it when none is equal. With
    // COM3, COM4, COM3, the third search stops at the first entry, so the list is refused.
    for (auto it = ports.begin(); it != ports.end(); ++it)
      if (!matches(re.port, *it) || std::find(ports.begin(), it, *it) != it) return bad;
  } else if (checked.upload && !matches(re.port, req->Port)) {
    // A compile-only request never gets here, so it may leave the port empty.
    return bad;
  }
  if (req->Libraries.size() > kMaxLibraries) return bad;
  for (const std::string& entry : req->Libraries) {
    std::string_view name = trimSpace(entry);
    if (!matches(re.lib, name)) return Refusal{400, "bad library name"};
    checked.libraries.emplace_back(name);
  }
  // The move comes last because the checks above read from req; the trimmed names are already
  // copies.
  checked.req = std::move(*req);
  return checked;
}

}  // namespace

Result<CheckedRequest, Refusal> checkFlashRequest(std::string_view method, std::string_view body) {
  return checkRequest(method, body, false);
}

// "port" and "upload" are still decoded, so a wrong type such as "upload": 5 refuses the request.
Result<CheckedRequest, Refusal> checkFlashManyRequest(std::string_view method,
                                                      std::string_view body) {
  return checkRequest(method, body, true);
}

}  // namespace tw::flash
