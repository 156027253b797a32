// POST /flash bodies: decoding never fails on bytes alone in a way that breaks its promises, and
// a request that passes the checks holds only what the checks let through.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/patterns.h"
#include "base/text.h"
#include "flash/flash_request.h"
#include "fuzz_check.h"

namespace {

bool matches(const re2::RE2& re, std::string_view s) {
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::flash;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::optional<flashReq> req = decodeFlashReq(body);
  if (req) {
    // Invalid bytes and lone surrogates become U+FFFD: every decoded text is UTF-8.
    FUZZ_CHECK(twfuzz::validUTF8(req->Code));
    FUZZ_CHECK(twfuzz::validUTF8(req->FQBN));
    FUZZ_CHECK(twfuzz::validUTF8(req->Port));
    for (const auto& lib : req->Libraries) FUZZ_CHECK(twfuzz::validUTF8(lib));
  }

  auto checked = checkFlashRequest("POST", body);
  if (!checked) {
    const Refusal& refusal = checked.error();
    FUZZ_CHECK(refusal.status == 400);
    FUZZ_CHECK(refusal.message == "bad request" || refusal.message == "bad library name");
  } else {
    const CheckedRequest& ok = *checked;
    FUZZ_CHECK(req.has_value());  // the checks decode the same body the same way
    FUZZ_CHECK(ok.req.Code == req->Code);
    FUZZ_CHECK(!ok.req.Code.empty() && ok.req.Code.size() <= kMaxCodeBytes);
    FUZZ_CHECK(!tw::trimSpace(ok.req.Code).empty());
    const tw::Patterns& re = tw::patterns();
    FUZZ_CHECK(matches(re.fqbn, ok.req.FQBN));
    FUZZ_CHECK(ok.upload == ok.req.Upload.value_or(true));
    if (ok.upload) FUZZ_CHECK(matches(re.port, ok.req.Port));
    FUZZ_CHECK(ok.libraries.size() == ok.req.Libraries.size());
    FUZZ_CHECK(ok.libraries.size() <= kMaxLibraries);
    for (const auto& name : ok.libraries) {
      FUZZ_CHECK(!name.empty() && name.size() <= 100);
      FUZZ_CHECK(tw::trimSpace(name) == name);
      FUZZ_CHECK(matches(re.lib, name));
    }
  }

  // Any other method is refused before the body is looked at.
  auto other = checkFlashRequest("GET", body);
  FUZZ_CHECK(!other && other.error().status == 405);

  // The same body as POST /flash-many: 1 to kMaxBoards different ports, each of the pattern.
  auto many = checkFlashManyRequest("POST", body);
  if (many) {
    const std::vector<std::string>& ports = many->req.Ports;
    FUZZ_CHECK(many->upload);
    FUZZ_CHECK(!ports.empty() && ports.size() <= kMaxBoards);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      FUZZ_CHECK(matches(tw::patterns().port, ports[i]));
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(ports[j] != ports[i]);
    }
  } else {
    FUZZ_CHECK(many.error().status == 400);
  }
  return 0;
}
