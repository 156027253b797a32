#include "ports/ports.h"

#include <array>
#include <exception>
#include <map>
#include <new>
#include <optional>

#include "base/context.h"
#include "base/defer.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/line.h"
#include "base/text.h"
#include "platform/process.h"
#include "service/http.h"
#include "toolchain/cli_args.h"

namespace tw {
namespace {

constexpr int kAttempts = 2;

struct Chip {
  std::string_view vid;
  std::string_view name;
};
constexpr std::array<Chip, 6> kChips{{
    {"0x10c4", "CP210x USB-serial"},
    {"0x1a86", "CH340 USB-serial"},
    {"0x0403", "FTDI USB-serial"},
    {"0x303a", "ESP32 native USB"},
    {"0x2341", "Arduino"},
    {"0x2a03", "Arduino"},
}};

// ---- reading the board list -------------------------------------------------------------------
//
// The records below are read by the member rules of base/json_read.h, the way the CLI's own JSON
// conventions read them: an object merges into what is there, null leaves a string or an object
// as it is and empties a list or a map.

struct rawBoard {
  std::string Name;
  std::string FQBN;
};

struct rawPortDetails {
  std::string Address;
  std::string Label;
  std::string Protocol;
  std::optional<std::map<std::string, std::string>> Properties;
};

struct rawPort {
  rawPortDetails Port;
  std::vector<rawBoard> MatchingBoards;
};

bool readString(const json::Value& v, std::string& out) {
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  out = v.text();
  return true;
}

json::Field text(std::string_view name, std::string& out) {
  return {name, [&out](const json::Value& v) { return readString(v, out); }};
}

template <class T, class ReadOne>
bool readList(const json::Value& v, std::vector<T>& out, bool& present, ReadOne readOne) {
  if (v.isNull()) {
    out.clear();
    present = false;
    return true;
  }
  if (!v.isArray()) return false;
  out.clear();
  present = true;
  for (const json::Value& item : v.items()) {
    T element{};
    if (!readOne(item, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

bool readBoard(const json::Value& v, rawBoard& b) {
  return v.isNull() || json::readMembers(v, {text("name", b.Name), text("fqbn", b.FQBN)});
}

bool readProperties(const json::Value& v, std::optional<std::map<std::string, std::string>>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  if (!v.isObject()) return false;
  if (!out) out.emplace();
  // Property names are map keys: they match exactly.
  for (const json::Value& member : v.items()) {
    std::string value;
    if (!readString(member, value)) return false;
    (*out)[member.name()] = std::move(value);
  }
  return true;
}

bool readPortDetails(const json::Value& v, rawPortDetails& p) {
  return v.isNull() || json::readMembers(v, {text("address", p.Address),
                                             text("label", p.Label),
                                             text("protocol", p.Protocol),
                                             {"properties", [&p](const json::Value& m) {
                                                return readProperties(m, p.Properties);
                                              }}});
}

bool readRawPort(const json::Value& v, rawPort& p) {
  return v.isNull() ||
         json::readMembers(
             v, {{"port", [&p](const json::Value& m) { return readPortDetails(m, p.Port); }},
                 {"matching_boards", [&p](const json::Value& m) {
                    bool present = false;
                    return readList(m, p.MatchingBoards, present, readBoard);
                  }}});
}

// The wrapper object; listed tells whether "detected_ports" ended up holding a list.
bool readWrapper(const json::Value& v, std::vector<rawPort>& ports, bool& listed) {
  listed = false;
  return v.isNull() || json::readMembers(v, {{"detected_ports", [&](const json::Value& m) {
                                                return readList(m, ports, listed, readRawPort);
                                              }}});
}

portInfo toPortInfo(const rawPort& raw) {
  portInfo info;
  info.Address = raw.Port.Address;
  info.Label = raw.Port.Label;
  if (raw.Port.Properties) {
    auto get = [&](const char* key) {
      auto it = raw.Port.Properties->find(key);
      return it == raw.Port.Properties->end() ? std::string() : asciiLower(it->second);
    };
    info.VID = get("vid");
    info.PID = get("pid");
  }
  if (info.VID.size() == 6)
    for (const auto& chip : kChips)
      if (chip.vid == info.VID) info.Chip = chip.name;
  if (!raw.MatchingBoards.empty()) {
    info.Board = raw.MatchingBoards.front().Name;
    info.FQBN = raw.MatchingBoards.front().FQBN;
  }
  return info;
}

std::string failureJSON(const std::string& error) {
  std::string out;
  json::ObjectWriter(out).text("error", error).flag("ok", false).close();
  return out;
}

}  // namespace

Result<std::vector<portInfo>> parsePortsOK(std::string_view output) {
  json::ReadOptions options;
  // The strings keep bytes that are not UTF-8; the writer turns each into U+FFFD.
  options.badText = json::BadText::keep;
  std::optional<json::Value> doc = json::parse(output, options);

  std::vector<rawPort> raw;
  bool accepted = false;
  if (doc) {
    bool listed = false;
    // Output that parsed has only JSON's white space around its value.
    accepted = readWrapper(*doc, raw, listed) && (listed || trimSpace(output) == "{}");
    if (!accepted) {
      raw.clear();
      bool present = false;
      accepted = readList(*doc, raw, present, readRawPort);
    }
  }
  if (!accepted) return Error(kUnexpectedAnswer);

  std::vector<portInfo> ports;
  for (const auto& entry : raw) {
    if (!entry.Port.Protocol.empty() && entry.Port.Protocol != "serial") continue;
    ports.push_back(toPortInfo(entry));
  }
  return ports;
}

std::string portsJSON(const std::vector<portInfo>& ports) {
  std::string out;
  json::ObjectWriter(out)
      .flag("ok", true)
      .list("ports", ports,
            [](json::ObjectWriter& o, const portInfo& p) {
              o.text("address", p.Address)
                  .text("label", p.Label)
                  .textUnlessEmpty("board", p.Board)
                  .textUnlessEmpty("fqbn", p.FQBN)
                  .textUnlessEmpty("vid", p.VID)
                  .textUnlessEmpty("pid", p.PID)
                  .textUnlessEmpty("chip", p.Chip);
            })
      .close();
  return out;
}

// The listing itself: the ports the CLI reports, or the sentence that says why there are none.
Result<std::vector<portInfo>> PortsHandler::listPorts(http::Request& r) const {
  // The installation (when this request does it) and both attempts share this deadline. The
  // request's context ends it early when the client goes away or the service stops.
  auto ctx = Context::withTimeout(r.ctx, options_.timeout);
  Defer cancelOnExit([&] { ctx->cancel(); });

  if (Status s = toolchain_->cli().ensure(ctx, ignoreLine); !s) return s.error();
  std::string lastError;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::Captured run;
    if (Status s = toolchain_->runner().captureInto(ctx, toolchain_->layout().cliConfig,
                                                    cli::boardList(), run);
        !s) {
      lastError = s.error().text();
      continue;
    }
    auto ports = parsePortsOK(run.out);
    if (ports) return ports;
    lastError = ports.error().text();
  }
  return Error("Could not list the USB ports: " + lastError);
}

void PortsHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  std::string answer;
  std::string failure;
  try {
    auto ports = listPorts(r);
    if (ports) {
      answer = portsJSON(*ports);
      if (options_.memory) {
        std::vector<std::string> addresses;
        for (const portInfo& p : *ports) addresses.push_back(p.Address);
        options_.memory->remember(std::move(addresses));
      }
    } else
      failure = ports.error().text();
  } catch (const std::bad_alloc&) {
    failure = "Could not list the USB ports: out of memory";
  } catch (const std::exception& e) {
    // A thread the system would not give, most likely: still an answer, naming it.
    failure = std::string("Could not list the USB ports: ") + e.what();
  }
  if (answer.empty()) {
    // The console shows every failure, so that a listing that began a CLI download does not
    // seem to hang there.
    console_->failure(failure);
    answer = failureJSON(failure);
  }
  http::writeJSON(w, answer);
}

}  // namespace tw
