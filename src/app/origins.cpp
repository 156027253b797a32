#include "app/origins.h"

#include <utility>

#include "base/version.h"

namespace tw {

std::vector<std::string> designerOrigins() { return {TW_DESIGNER_ORIGIN, TW_PREVIEW_ORIGIN}; }

std::vector<std::string> ownOrigins() {
  return {"http://127.0.0.1:" + std::to_string(kServicePort),
          "http://localhost:" + std::to_string(kServicePort)};
}

GuardPolicy guardPolicy(GuardEvents events) {
  const std::string port = std::to_string(kServicePort);
  return {
      .reportedOrigins = designerOrigins(),
      .otherOrigins = ownOrigins(),
      .hosts = {"127.0.0.1:" + port, "localhost:" + port},
      .markerHeader = kMarkerHeader,
      .markerValue = kMarker,
      // Opening a monitor opens (and resets) a board.
      .markedGets = {"/monitor"},
      // The test page, so that it can be linked to.
      .linkablePath = "/",
      .events = std::move(events),
  };
}

}  // namespace tw
