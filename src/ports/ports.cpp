#include "ports/ports.h"

#include <boost/json.hpp>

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

namespace bj = boost::json;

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
// The records below are filled member by member in document order, the way the CLI's own JSON
// conventions read them: member names match without regard to ASCII case, a later member
// overwrites an earlier one, an object merges into what is there, null leaves a string or an
// object as it is and empties a list or a map, and a member of the wrong type fails the whole
// read. Members no record names are ignored, whatever their type.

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

bool readString(const bj::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

// Calls read(member value) for each member of o whose name matches one of the fields, in order;
// read returns false for a value of the wrong type.
template <class Read>
bool readMembers(const bj::object& o, Read read) {
  for (const auto& kv : o)
    if (!read(std::string_view(kv.key()), kv.value())) return false;
  return true;
}

template <class T, class ReadOne>
bool readList(const bj::value& v, std::vector<T>& out, bool& present, ReadOne readOne) {
  if (v.is_null()) {
    out.clear();
    present = false;
    return true;
  }
  if (!v.is_array()) return false;
  out.clear();
  present = true;
  for (const auto& item : v.get_array()) {
    T element{};
    if (!readOne(item, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

bool readBoard(const bj::value& v, rawBoard& b) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readMembers(v.get_object(), [&](std::string_view name, const bj::value& m) {
    if (json::sameName(name, "name")) return readString(m, b.Name);
    if (json::sameName(name, "fqbn")) return readString(m, b.FQBN);
    return true;
  });
}

bool readProperties(const bj::value& v, std::optional<std::map<std::string, std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  if (!out) out.emplace();
  // Property names are map keys: they match exactly.
  for (const auto& kv : v.get_object()) {
    std::string value;
    if (!readString(kv.value(), value)) return false;
    (*out)[std::string(kv.key())] = std::move(value);
  }
  return true;
}

bool readPortDetails(const bj::value& v, rawPortDetails& p) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readMembers(v.get_object(), [&](std::string_view name, const bj::value& m) {
    if (json::sameName(name, "address")) return readString(m, p.Address);
    if (json::sameName(name, "label")) return readString(m, p.Label);
    if (json::sameName(name, "protocol")) return readString(m, p.Protocol);
    if (json::sameName(name, "properties")) return readProperties(m, p.Properties);
    return true;
  });
}

bool readRawPort(const bj::value& v, rawPort& p) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readMembers(v.get_object(), [&](std::string_view name, const bj::value& m) {
    if (json::sameName(name, "port")) return readPortDetails(m, p.Port);
    if (json::sameName(name, "matching_boards")) {
      bool present = false;
      return readList(m, p.MatchingBoards, present, readBoard);
    }
    return true;
  });
}

// The wrapper object; listed tells whether "detected_ports" ended up holding a list.
bool readWrapper(const bj::value& v, std::vector<rawPort>& ports, bool& listed) {
  listed = false;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readMembers(v.get_object(), [&](std::string_view name, const bj::value& m) {
    if (json::sameName(name, "detected_ports")) return readList(m, ports, listed, readRawPort);
    return true;
  });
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

void appendMember(std::string& out, const char* name, const std::string& value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  out += ',';
  json::appendString(out, name);
  out += ':';
  json::appendString(out, value);
}

std::string failureJSON(const std::string& error) {
  std::string out = "{\"error\":";
  json::appendString(out, error);
  out += ",\"ok\":false}";
  return out;
}

}  // namespace

Result<std::vector<portInfo>> parsePortsOK(std::string_view output) {
  bj::parse_options options;
  // The strings keep bytes that are not UTF-8; the writer turns each into U+FFFD.
  options.allow_invalid_utf8 = true;
  bj::error_code ec;
  bj::value doc = bj::parse(bj::string_view(output.data(), output.size()), ec, {}, options);

  std::vector<rawPort> raw;
  bool accepted = false;
  if (!ec) {
    bool listed = false;
    // Output that parsed has only JSON's white space around its value.
    accepted = readWrapper(doc, raw, listed) && (listed || trimSpace(output) == "{}");
    if (!accepted) {
      raw.clear();
      bool present = false;
      accepted = readList(doc, raw, present, readRawPort);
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
  std::string out = "{\"ok\":true,\"ports\":[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const portInfo& p = ports[i];
    if (i) out += ',';
    out += "{\"address\":";
    json::appendString(out, p.Address);
    appendMember(out, "label", p.Label, false);
    appendMember(out, "board", p.Board, true);
    appendMember(out, "fqbn", p.FQBN, true);
    appendMember(out, "vid", p.VID, true);
    appendMember(out, "pid", p.PID, true);
    appendMember(out, "chip", p.Chip, true);
    out += '}';
  }
  out += "]}";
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
