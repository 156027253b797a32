/*
 * Searches and edits header fields in Beast's container and sends short complete answers through a
 * ResponseWriter. Lookups and edits work on the same container that beast() exposes, so changes
 * need no copying back. The answer helpers set their fields first, then the status, then write the
 * body, because the first write sends the head.
 */
#include "service/http.h"

#include <boost/beast/http/rfc7230.hpp>

#include "base/text.h"

namespace tw::http {

namespace bhttp = boost::beast::http;

bool hasListElement(std::string_view value, std::string_view token) {
  for (auto element : bhttp::token_list(value))
    if (equalsIgnoringAsciiCase(element, token)) return true;
  return false;
}

std::string Headers::get(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return {};
  return std::string(it->value());
}

bool Headers::has(std::string_view name) const { return fields_.find(name) != fields_.end(); }

std::size_t Headers::count(std::string_view name) const { return fields_.count(name); }

// With A: 1, B: 2, A: 3, setting A to 9 gives A: 9, B: 2. The fields are rebuilt in a second
// container, and placed drops the later matches.
void Headers::set(std::string_view name, std::string_view value) {
  if (!has(name)) {
    fields_.insert(name, value);
    return;
  }
  // Beast's set() moves the field to the end; the first field of that name keeps its place
  // here, and later ones go.
  bhttp::fields out;
  bool placed = false;
  for (const auto& f : fields_) {
    const auto n = f.name_string();
    if (!equalsIgnoringAsciiCase(n, name)) {
      out.insert(n, f.value());
    } else if (!placed) {
      out.insert(name, value);
      placed = true;
    }
  }
  fields_ = std::move(out);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.insert(name, value); }

std::vector<std::pair<std::string, std::string>> Headers::fields() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields_) out.emplace_back(f.name_string(), f.value());
  return out;
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // If the handler has already set a status, that one stays, since only the first call counts.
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
