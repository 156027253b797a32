#include "service/http.h"

#include <algorithm>

#include "base/text.h"

namespace tw::http {
namespace {

// Field names match without regard to ASCII letter case.
bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

}  // namespace

std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto item = trimSpacesTabs(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool hasListElement(std::string_view value, std::string_view token) {
  for (auto element : listElements(value))
    if (equalsIgnoringAsciiCase(element, token)) return true;
  return false;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const { return count(name) > 0; }

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); }));
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place; later ones go.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return sameName(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->first = std::string(name);
  first->second = std::string(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const auto& f) { return sameName(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

void writeJSON(ResponseWriter& w, std::string_view compactJson) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  std::string body(compactJson);
  body += '\n';
  (void)w.write(body);
}

}  // namespace tw::http
