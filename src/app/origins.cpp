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
  return {designerOrigins(), ownOrigins(), std::move(events)};
}

}  // namespace tw
