/*
 * Checks how a request path is cleaned and how the router picks who answers it. An unclean path is
 * answered with a redirect to its clean form, and a clean one goes to the route that equals it,
 * else to the "/" route, else to a 404. A gate, where one is given, can answer in place of the
 * handler. Calling the router runs the handler whatever its kind, while dispatch runs inline
 * handlers and returns threaded ones for the caller to run. The handlers here note their name in a
 * shared string, which shows who ran.
 */
#include "service/router.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "support/recording_writer.h"

namespace {

// Dot segments are resolved on the text alone, and ".." at the root stays there: "/../../a/" gives
// "/a/". A slash at the end survives, so "/a/b/../" becomes "/a/" but "/a/b/.." becomes "/a".
// Names that merely contain dots, such as "..b" or "...", are ordinary segments.
TEST(Router, CleanPathKeepsATrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a///", "/a/"},
      {"///", "/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a/", "/a/"},
      {"/.", "/"},
      {"/a/..b/.c/...", "/a/..b/.c/..."},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tw::cleanRequestPath(in), out) << in;
}

struct Routed {
  std::string route;  // the handler that ran, "" for none
  int status;
  std::string location;
  std::string body;
};

// Sends one GET through a fresh router and reports what came of it. The handlers hold a reference
// to the local ran, which is sound because the router does not outlive this call.
Routed route(const std::string& path, const std::string& query = "") {
  std::string ran;
  auto named = [&ran](std::string name) {
    return [&ran, name](tw::http::ResponseWriter& w, tw::http::Request&) {
      ran = name;
      w.write(name);
    };
  };
  using enum tw::RouteKind;
  tw::Router router({{"/", inline_, named("page")},
                     {"/status", inline_, named("status")},
                     {"/ports", threaded, named("ports")},
                     {"/flash", threaded, named("flash")}});
  tw::http::Request req;
  req.method = "GET";
  req.path = req.rawPath = path;
  req.query = query;
  req.target = path + (query.empty() ? "" : "?" + query);
  twtest::RecordingWriter w;
  // Threaded handlers run within this call too, so "/ports" and "/flash" leave their names in ran
  // just as the inline routes do.
  router(w, req);
  return {ran, w.code(), w.sentHeaders().get("Location"), w.body};
}

TEST(Router, RedirectsUncleanPathsBeforeAnyRoute) {
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"/a/../status", "", "/status"},
      {"/a/../status", "x=1&y=%20", "/status?x=1&y=%20"},
      {"//status", "", "/status"},
      {"/./flash", "", "/flash"},
      {"/status/./", "", "/status/"},
      {"/ports/..", "", "/"},
      {"/x//y/", "q", "/x/y/?q"},
      // The decoded path goes out encoded again, so that it cannot end the header or the path.
      {"/a b/../c\r\nd?#%", "", "/c%0D%0Ad%3F%23%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Routed r = route(c.path, c.query);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.location, c.location);
    // The redirect must come instead of a handler: "//status" may not run the status handler on
    // its way to "/status".
    EXPECT_EQ(r.route, "");
  }
}

TEST(Router, MatchesExactRoutesAndFallsBackToThePage) {
  const std::pair<std::string, std::string> cases[] = {
      {"/status", "status"},   {"/ports", "ports"},       {"/flash", "flash"},
      {"/", "page"},           {"/status/", "page"},      {"/STATUS", "page"},
      {"/statusx", "page"},    {"/status/x", "page"},     {"/Ports", "page"},
      {"/index.html", "page"}, {"/deep/er/path", "page"}, {"/flash/", "page"},
  };
  // Matching is exact and heeds case: "/status/" is already clean, so it is not redirected, and it
  // differs from "/status", so it falls to the page.
  for (const auto& [path, expected] : cases) {
    Routed r = route(path);
    EXPECT_EQ(r.route, expected) << path;
    EXPECT_EQ(r.status, 200) << path;
  }
  // The query plays no part in matching.
  EXPECT_EQ(route("/status", "a=/ports").route, "status");
}

TEST(Router, AnswersNotFoundWithoutACatchAll) {
  // There is no "/" route here to take what the others leave.
  tw::Router router({{"/status", tw::RouteKind::inline_,
                      [](tw::http::ResponseWriter& w, tw::http::Request&) { w.write("s"); }}});
  tw::http::Request req;
  req.method = "GET";
  req.path = req.rawPath = req.target = "/other";
  twtest::RecordingWriter w;
  router(w, req);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
}

// A route cannot be made without saying where its handler runs.
static_assert(!std::is_constructible_v<tw::Route, std::string, tw::http::Handler>);
// Shows that the check above fails for want of the kind alone. Without this one, it would also
// hold if a Route could not be built from such arguments at all.
static_assert(std::is_constructible_v<tw::Route, std::string, tw::RouteKind, tw::http::Handler>);

TEST(Router, AnswersInlineRoutesAndTheGatesAnswersAtOnceAndHandsBackThreadedHandlers) {
  using enum tw::RouteKind;
  std::string ran;
  auto named = [&ran](std::string name) {
    return [&ran, name](tw::http::ResponseWriter& w, tw::http::Request&) {
      ran = name;
      w.write(name);
    };
  };
  // The gate refuses requests that carry "deny" in their query.
  tw::Router router({{"/", inline_, named("page")}, {"/job", threaded, named("job")}},
                    [](tw::http::ResponseWriter& w, tw::http::Request& r) {
                      // True lets the request go on to its handler. False means that the gate has
                      // already written the answer, so no handler may run or be handed back.
                      if (r.query != "deny") return true;
                      tw::http::writeError(w, 403, "refused");
                      return false;
                    });
  const struct {
    std::string path, query;
    bool handedBack;  // dispatch returned the job's handler, not yet run
    std::string ran;
    int status;
  } cases[] = {
      {"/", "", false, "page", 200},     {"/job", "", true, "", 200},
      {"/job", "deny", false, "", 403},  {"/", "deny", false, "", 403},
      {"/a/../job", "", false, "", 301}, {"/other", "", false, "page", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    // The handlers write to this one string in all cases, so a name left by the case before would
    // pass for a handler that ran now.
    ran.clear();
    tw::http::Request req;
    req.method = "GET";
    req.path = req.rawPath = c.path;
    req.query = c.query;
    twtest::RecordingWriter w;
    const tw::http::Handler* handler = router.dispatch(w, req);
    // Null means that the answer is already written, be it by an inline handler, the gate or a
    // redirect. For "/job" the handler comes back unrun: ran is still empty, and 200 is what the
    // recorder reports with no status set.
    EXPECT_EQ(handler != nullptr, c.handedBack);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(w.code(), c.status);
    if (handler) {
      (*handler)(w, req);
      EXPECT_EQ(ran, "job");
    }
  }
}

}  // namespace
