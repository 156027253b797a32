#include "service/status.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/busy.h"
#include "base/json_write.h"
#include "toolchain/layout.h"
#include "base/version.h"
#include "platform/fs_path.h"
#include "platform/system.h"

namespace tw {

void handleStatus(http::ResponseWriter& w, http::Request&) {
  // Any failure of the query (a missing entry, a dangling link, no permission) counts as absent.
  std::error_code ec;
  const std::string& cliPath = paths().cliPath;
  const bool cli = !cliPath.empty() && std::filesystem::exists(platform::fsPath(cliPath), ec) && !ec;
  const bool isBusy = busy().get();

  std::string out = "{\"app\":";
  json::appendString(out, "tarnwick");
  out += ",\"busy\":";
  out += json::boolean(isBusy);
  out += ",\"cli\":";
  out += json::boolean(cli);
  out += ",\"os\":";
  json::appendString(out, platform::osName());
  out += ",\"version\":";
  json::appendString(out, kVersion);
  out += "}";
  http::writeJSON(w, out);
}

}  // namespace tw
