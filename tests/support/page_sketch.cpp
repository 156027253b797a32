/*
 * Takes the text out of the page's code textarea and decodes its HTML entities, giving an empty
 * string when the textarea is not found.
 */
#include "support/page_sketch.h"

#include <filesystem>
#include <utility>

#include "support/temp_dir.h"

namespace twtest {

std::string pageSketch() {
  const std::string page =
      readFile(std::filesystem::path(TW_SOURCE_DIR) / "resources" / "page.html");
  const std::string open = "<textarea id=\"code\" spellcheck=\"false\" wrap=\"off\">";
  const auto from = page.find(open);
  const auto to = page.find("</textarea>", from);
  if (from == std::string::npos || to == std::string::npos) return "";
  std::string code = page.substr(from + open.size(), to - from - open.size());
  // &amp; comes last and the search resumes past each replacement, so nothing is decoded twice:
  // "&amp;lt;" ends as "&lt;", not as "<".
  for (auto [entity, ch] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
    for (auto at = code.find(entity); at != std::string::npos; at = code.find(entity, at + 1))
      code.replace(at, std::string(entity).size(), ch);
  return code;
}

}  // namespace twtest
