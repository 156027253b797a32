// The board list's output as the CLI might print it: parsePortsOK either refuses it as an
// unexpected answer or gives ports whose JSON answer is valid, complete and leaves out empty
// members.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ports/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bj = boost::json;
  const std::string_view output(reinterpret_cast<const char*>(data), size);

  auto parsed = tw::parsePortsOK(output);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().text() == tw::kUnexpectedAnswer);
    return 0;
  }
  const std::vector<tw::portInfo>& ports = *parsed;

  const std::string text = tw::portsJSON(ports);
  // Strict parsing: the answer is JSON and UTF-8 whatever bytes the CLI printed.
  bj::error_code ec;
  bj::value doc = bj::parse(text, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(doc.is_object() && doc.as_object().size() == 2);
  FUZZ_CHECK(doc.as_object().at("ok") == true);
  const bj::array& list = doc.as_object().at("ports").as_array();
  FUZZ_CHECK(list.size() == ports.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bj::object& port = list[i].as_object();
    FUZZ_CHECK(port.contains("address") && port.at("address").is_string());
    FUZZ_CHECK(port.contains("label") && port.at("label").is_string());
    for (const auto& member : port) {
      FUZZ_CHECK(member.value().is_string());
      const std::string_view key = member.key();
      if (key != "address" && key != "label") FUZZ_CHECK(!member.value().as_string().empty());
    }
    // USB ids are reported in lower case, and a chip is named only from a known id.
    for (const char* id : {"vid", "pid"})
      if (port.contains(id))
        for (char c : port.at(id).as_string()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    if (port.contains("chip"))
      FUZZ_CHECK(port.contains("vid") && port.at("vid").as_string().size() == 6);
    FUZZ_CHECK(ports[i].Chip.empty() == !port.contains("chip"));
  }
  return 0;
}
