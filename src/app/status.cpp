#include "app/status.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/json_write.h"
#include "base/version.h"
#include "platform/fs_path.h"
#include "platform/system.h"

namespace tw {

void StatusHandler::operator()(http::ResponseWriter& w, http::Request&) const {
  // Any failure of the query (a missing entry, a dangling link, no permission) counts as absent.
  std::error_code ec;
  const bool cli =
      !cliPath_.empty() && std::filesystem::exists(platform::fsPath(cliPath_), ec) && !ec;
  const bool isBusy = busy_();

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
