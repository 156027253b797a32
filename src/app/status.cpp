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

  std::string out;
  json::ObjectWriter(out)
      .text("app", "tarnwick")
      .flag("busy", isBusy)
      .flag("cli", cli)
      .text("os", platform::osName())
      .text("version", kVersion)
      .close();
  http::writeJSON(w, out);
}

}  // namespace tw
