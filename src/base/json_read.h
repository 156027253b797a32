// Reading JSON the way the service's clients expect: member names match without regard to ASCII
// letter case (the last matching member counts), unknown members are ignored, and a member of the
// wrong type fails the whole read.
#pragma once

#include <boost/json.hpp>
#include <string_view>

#include "base/text.h"

namespace tw::json {

// True when a member name matches a field name, ignoring ASCII letter case.
inline bool sameName(std::string_view memberName, std::string_view fieldName) {
  return equalsIgnoringAsciiCase(memberName, fieldName);
}

}  // namespace tw::json
