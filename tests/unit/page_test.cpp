#include "app/page.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/recording_writer.h"
#include "support/service.h"

namespace {

tw::http::Request requestFor(const std::string& method, const std::string& path) {
  tw::http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.rawPath = path;
  r.host = twtest::kServiceHost;
  return r;
}

TEST(Page, RootServesThePageForEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    twtest::RecordingWriter w;
    auto r = requestFor(method, "/");
    r.query = "from=designer";  // the query plays no part
    tw::handlePage(w, r);
    EXPECT_EQ(w.code(), 200) << method;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_TRUE(w.headers.has("Content-Security-Policy")) << method;
    EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY") << method;
    EXPECT_EQ(w.body, tw::pageHtml()) << method;
  }
}

TEST(Page, HeadersSetBeforeStayBesideThePageHeaders) {
  twtest::RecordingWriter w;
  w.headers.set("Cache-Control", "no-store");
  w.headers.set("Content-Type", "text/plain");
  auto r = requestFor("GET", "/");
  tw::handlePage(w, r);
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.count("Content-Type"), 1u);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Page, EveryOtherPathIsNotFound) {
  // The page route receives every path no other route takes. "//" is how "/%2F" decodes;
  // "/%2F" itself is what "/%252F" decodes to.
  for (const char* path : {"/index.html", "/status/", "/STATUS", "/ports/x", "//", "/%2F", ""}) {
    twtest::RecordingWriter w;
    auto r = requestFor("GET", path);
    tw::handlePage(w, r);
    EXPECT_EQ(w.code(), 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_FALSE(w.headers.has("Content-Security-Policy")) << path;
  }
}

TEST(Page, DocumentIsSelfContained) {
  const std::string page(tw::pageHtml());
  ASSERT_GT(page.size(), 4000u);
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  EXPECT_NE(page.find("<title>Tarnwick \xc2\xb7 Quorvale</title>"), std::string::npos);
  // The one absolute address is the designer's, as a link to follow, with the build's origin.
  const std::string link =
      std::string("<a href=\"") + TW_DESIGNER_ORIGIN + "\">" + TW_DESIGNER_ORIGIN + "</a>";
  ASSERT_NE(page.find(link), std::string::npos);
  std::string rest = page;
  rest.erase(rest.find(link), link.size());
  // Nothing is loaded from anywhere: no other absolute address, no external script, style or
  // image.
  for (const char* banned : {"://", "<link", "<img", " src=", "@import", "url("})
    EXPECT_EQ(rest.find(banned), std::string::npos) << banned;
  // That the page's POST carries the guard's marker is seen in the browser tests, on the
  // request the page itself sends.
}

// The policy sent with the page, read as a browser reads it: directive names and their sources.
std::map<std::string, std::vector<std::string>> policyOf(const std::string& header) {
  std::map<std::string, std::vector<std::string>> policy;
  std::istringstream directives(header);
  std::string directive;
  while (std::getline(directives, directive, ';')) {
    std::istringstream words(directive);
    std::string name, source;
    if (!(words >> name)) continue;
    EXPECT_FALSE(policy.count(name)) << name << " twice: a browser would ignore the second";
    auto& sources = policy[name];
    while (words >> source) sources.push_back(source);
  }
  return policy;
}

TEST(Page, ThePolicyLetsThePageTalkOnlyToItsOwnServiceAndKeepsItOutOfFrames) {
  twtest::RecordingWriter w;
  auto r = requestFor("GET", "/");
  tw::handlePage(w, r);
  const std::string header = w.headers.get("Content-Security-Policy");
  auto policy = policyOf(header);
  using Sources = std::vector<std::string>;
  // Everything not named below, and every request the script makes, stays with the service.
  EXPECT_EQ(policy["default-src"], Sources{"'self'"}) << header;
  EXPECT_EQ(policy["connect-src"], Sources{"'self'"}) << header;
  // The page's own inline script and style run; nothing can be evaluated from text or loaded.
  EXPECT_EQ(policy["script-src"], Sources{"'unsafe-inline'"}) << header;
  EXPECT_EQ(policy["style-src"], Sources{"'unsafe-inline'"}) << header;
  EXPECT_EQ(policy["img-src"], Sources{"data:"}) << header;
  // No other site may frame it over its own buttons.
  EXPECT_EQ(policy["frame-ancestors"], Sources{"'none'"}) << header;
  EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(policy.size(), 6u) << header;
}

}  // namespace
