#include "base/json_read.h"

#include <cctype>

namespace tw::json {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : o)
    if (sameName(kv.key(), name)) found = &kv.value();
  return found;
}

}  // namespace tw::json
