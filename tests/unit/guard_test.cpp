/*
 * Sends made-up requests through a router whose one route stands behind the program's own guard,
 * then compares the status, body and headers that a recording writer caught. The inner handler
 * answers "inner\n", a text the guard's refusals don't use, so the body alone tells whether a
 * request got through. The first test walks the checks of host, origin, preflight and POST marker;
 * the second adds the Sec-Fetch headers of browsers and the marker rule for opening a monitor; the
 * third watches the callbacks that report origins. Results are collected in locals captured by
 * reference and reset before each case.
 */
#include "service/guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "app/origins.h"
#include "base/version.h"
#include "support/recording_writer.h"
#include "support/service.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kLocalOrigin = twtest::kServiceOrigin;
// The designer and preview origins come from macros, so the expectations follow the values the
// build uses.
const std::string kDesigner = TW_DESIGNER_ORIGIN;
const std::string kPreview = TW_PREVIEW_ORIGIN;

// One request and what must come back. Headers of the answer that are in neither present nor
// absent are not checked, so an empty list means "not looked at here", not "none".
struct GuardCase {
  const char* name;
  std::string method;
  std::string host;
  // Kept as a list of pairs, not a map: order and repeats must survive for the rows where a
  // request has two Origin or two marker headers.
  Fields headers;
  int status;
  std::string body;                 // the inner handler answers "inner\n"
  Fields present;                   // headers that must be in the answer with exactly these values
  std::vector<std::string> absent;  // headers that must not be
};

// Headers of a refusal by the guard. Cache-Control is not among them, and several refusal rows
// require it to be missing.
const Fields kPlain = {{"Content-Type", "text/plain; charset=utf-8"},
                       {"X-Content-Type-Options", "nosniff"}};
// Headers expected on an answer from the inner handler. The handler sets none itself, so these
// must come from the code in front of it.
const Fields kCommon = {{"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"X-Frame-Options", "DENY"}};
// Sent only in answer to OPTIONS. The marker's name must be among the allowed headers, or a
// browser would not let a page of another origin send it. The age lets the browser reuse the
// answer for 600 seconds.
const Fields kPreflight = {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type, X-Tarnwick"},
                           {"Access-Control-Max-Age", "600"}};
// Names only, for rows where no origin was accepted. Vary is listed too, because it goes together
// with the echoed origin.
const std::vector<std::string> kCorsNames = {"Access-Control-Allow-Origin", "Vary",
                                             "Access-Control-Allow-Private-Network"};
const std::vector<std::string> kPreflightNames = {
    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age"};

// The accepted origin is sent back exactly as received instead of "*", and Vary tells caches that
// the answer depends on it. The private network header answers browsers that ask before a public
// page may reach a local address.
Fields cors(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Private-Network", "true"}};
}

// inner behind the program's own guard, as the route table puts every route: "/" takes every
// path.
tw::Router guarded(tw::http::Handler inner, tw::GuardEvents events = {}) {
  // Without events the callbacks are empty, and the guard must still admit and refuse; the first
  // two tests run that way.
  return tw::Router({{"/", tw::RouteKind::inline_, std::move(inner)}},
                    tw::guardGate(tw::guardPolicy(std::move(events))));
}

// Appends the lists in the order given and drops no repeats. In a request the order counts, since
// the guard goes by the first header of a name.
Fields join(std::initializer_list<Fields> parts) {
  Fields out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> names(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The rows are grouped in the order the guard decides. A row that breaks an early rule and
// satisfies the later ones proves that order: OPTIONS to plain "localhost" with an allowed origin
// still gets "bad host", not a preflight answer.
std::vector<GuardCase> cases() {
  const std::string good = twtest::kServiceHost;
  const Fields marker = {{"X-Tarnwick", tw::kMarker}};
  const std::string badHost = "bad host\n";
  const std::string badOrigin = "origin not allowed\n";
  const std::string noMarker = "missing origin or header\n";
  // A wrong host is refused before the origin is considered, so even an allowed origin gets no
  // CORS headers here.
  const auto rejectedHostAbsent = names({kCorsNames, kPreflightNames, {"Cache-Control"}});
  // Text is matched exactly: a different case or a trailing slash makes an origin foreign, and
  // "options" or "post" in lower case counts as an ordinary method that reaches the handler.
  // Header names, in contrast, match in any case. An empty Origin counts as none, which is fine
  // for GET but fails a POST. A POST without the marker from an allowed origin still carries the
  // CORS headers, so the page can read why it was refused; a foreign origin gets none.
  return {
      // Host: only the two loopback forms with the service's port, byte for byte.
      {"numeric host", "GET", good, {}, 200, "inner\n", kCommon, kCorsNames},
      {"name host", "GET", twtest::kServiceNameHost, {}, 200, "inner\n", kCommon, kCorsNames},
      {"name without port", "GET", "localhost", {}, 403, badHost, kPlain, rejectedHostAbsent},
      {"name without port, OPTIONS",
       "OPTIONS",
       "localhost",
       {{"Origin", kLocalOrigin}},
       403,
       badHost,
       kPlain,
       rejectedHostAbsent},
      {"name in upper case",
       "GET",
       "LOCALHOST:47210",
       {},
       403,
       badHost,
       kPlain,
       rejectedHostAbsent},
      {"another port", "POST", "127.0.0.1:47211", join({marker, {{"Origin", kLocalOrigin}}}), 403,
       badHost, kPlain, rejectedHostAbsent},
      {"IPv6 loopback", "OPTIONS", "[::1]:47210", {}, 403, badHost, kPlain, rejectedHostAbsent},
      {"no host", "GET", "", {}, 403, badHost, kPlain, rejectedHostAbsent},
      {"trailing dot", "GET", "localhost.:47210", {}, 403, badHost, kPlain, rejectedHostAbsent},

      // Origin: an allowed one gets the CORS headers on every answer.
      {"allowed origin GET",
       "GET",
       good,
       {{"Origin", kLocalOrigin}},
       200,
       "inner\n",
       join({cors(kLocalOrigin), kCommon}),
       kPreflightNames},
      {"designer origin",
       "GET",
       good,
       {{"Origin", kDesigner}},
       200,
       "inner\n",
       cors(kDesigner),
       {}},
      {"preview origin", "GET", good, {{"Origin", kPreview}}, 200, "inner\n", cors(kPreview), {}},
      {"name origin",
       "GET",
       good,
       {{"origin", twtest::kServiceNameOrigin}},
       200,
       "inner\n",
       cors(twtest::kServiceNameOrigin),
       {}},
      {"foreign origin",
       "GET",
       good,
       {{"Origin", "https://evil.example"}},
       403,
       badOrigin,
       kPlain,
       names({kCorsNames, {"Cache-Control"}})},
      {"origin differing in case",
       "GET",
       good,
       {{"Origin", "HTTP://127.0.0.1:47210"}},
       403,
       badOrigin,
       kPlain,
       kCorsNames},
      {"origin with a trailing slash",
       "GET",
       good,
       {{"Origin", kLocalOrigin + "/"}},
       403,
       badOrigin,
       kPlain,
       kCorsNames},
      {"origin null", "GET", good, {{"Origin", "null"}}, 403, badOrigin, kPlain, kCorsNames},
      {"first origin counts (allowed first)",
       "GET",
       good,
       {{"Origin", kLocalOrigin}, {"Origin", "https://evil.example"}},
       200,
       "inner\n",
       cors(kLocalOrigin),
       {}},
      {"first origin counts (foreign first)",
       "GET",
       good,
       {{"Origin", "https://evil.example"}, {"Origin", kLocalOrigin}},
       403,
       badOrigin,
       kPlain,
       kCorsNames},
      {"empty origin is none", "GET", good, {{"Origin", ""}}, 200, "inner\n", kCommon, kCorsNames},

      // Preflight: answered by the guard, the handler never runs, no Cache-Control.
      {"preflight allowed origin",
       "OPTIONS",
       good,
       {{"Origin", kDesigner},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       "",
       join({cors(kDesigner), kPreflight}),
       {"Cache-Control", "Content-Type"}},
      {"preflight without origin",
       "OPTIONS",
       good,
       {},
       204,
       "",
       kPreflight,
       names({kCorsNames, {"Cache-Control"}})},
      {"preflight foreign origin",
       "OPTIONS",
       good,
       {{"Origin", "https://evil.example"}},
       403,
       badOrigin,
       kPlain,
       names({kCorsNames, kPreflightNames})},
      {"method in lower case is no preflight",
       "options",
       good,
       {},
       200,
       "inner\n",
       kCommon,
       kPreflightNames},

      // POST: an allowed origin and the exact marker.
      {"post with origin and marker",
       "POST",
       good,
       join({{{"Origin", kDesigner}}, marker}),
       200,
       "inner\n",
       join({cors(kDesigner), kCommon}),
       {}},
      {"post marker name in lower case",
       "POST",
       good,
       {{"Origin", kLocalOrigin}, {"x-tarnwick", tw::kMarker}},
       200,
       "inner\n",
       {},
       {}},
      {"post without marker",
       "POST",
       good,
       {{"Origin", kDesigner}},
       403,
       noMarker,
       join({cors(kDesigner), kPlain}),
       {"Cache-Control"}},
      {"post marker without origin", "POST", good, marker, 403, noMarker, kPlain, kCorsNames},
      {"post marker with empty origin", "POST", good, join({{{"Origin", ""}}, marker}), 403,
       noMarker, kPlain, kCorsNames},
      {"post marker of two characters",
       "POST",
       good,
       {{"Origin", kLocalOrigin}, {"X-Tarnwick", "11"}},
       403,
       noMarker,
       kPlain,
       {}},
      {"post marker of another character",
       "POST",
       good,
       {{"Origin", kLocalOrigin}, {"X-Tarnwick", "2"}},
       403,
       noMarker,
       kPlain,
       {}},
      {"post empty marker",
       "POST",
       good,
       {{"Origin", kLocalOrigin}, {"X-Tarnwick", ""}},
       403,
       noMarker,
       kPlain,
       {}},
      {"post first marker counts",
       "POST",
       good,
       {{"Origin", kLocalOrigin}, {"X-Tarnwick", "2"}, {"X-Tarnwick", tw::kMarker}},
       403,
       noMarker,
       kPlain,
       {}},
      {"post with a foreign origin", "POST", good,
       join({{{"Origin", "https://evil.example"}}, marker}), 403, badOrigin, kPlain, kCorsNames},
      {"lower-case post is not a POST", "post", good, {}, 200, "inner\n", kCommon, {}},
      {"other methods need no marker",
       "PUT",
       good,
       {{"Origin", kLocalOrigin}},
       200,
       "inner\n",
       kCommon,
       {}},
  };
}

TEST(Guard, ChecksHostOriginPreflightAndPostInOrder) {
  int innerCalls = 0;
  tw::http::Request* innerSaw = nullptr;
  // Records the address of the request it is given as well as the call, so the test can tell the
  // original from a copy.
  auto handler = guarded([&](tw::http::ResponseWriter& w, tw::http::Request& r) {
    ++innerCalls;
    innerSaw = &r;
    w.writeHeader(200);
    w.write("inner\n");
  });

  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    tw::http::Request req;
    req.method = c.method;
    // Target, path and raw path are set alike, so the outcome does not depend on which of them the
    // router or guard reads.
    req.target = req.path = req.rawPath = "/status";
    req.host = c.host;
    // Uses add so that a repeated name stays as two headers; the rows on the first origin and
    // first marker depend on it.
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    twtest::RecordingWriter w;
    // The handler is shared by the whole loop, so its records must be cleared or a call from the
    // previous case would count for this one.
    innerCalls = 0;
    innerSaw = nullptr;

    handler(w, req);

    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body, c.body);
    // The expected body decides whether the handler should have run. A preflight has status 204
    // and an empty body, so it falls under "must not run", just like the refusals.
    const bool shouldRun = c.body == "inner\n";
    EXPECT_EQ(innerCalls, shouldRun ? 1 : 0);
    if (shouldRun) {
      // The guard must pass on the very request object it was given.
      EXPECT_EQ(innerSaw, &req);
    }
    const auto& sent = w.sentHeaders();
    for (const auto& [k, v] : c.present) {
      // Checks for exactly one header of the name as well as its value: a guard that added the
      // same header twice could otherwise go unnoticed, since get returns a single value.
      EXPECT_EQ(sent.count(k), 1u) << k;
      EXPECT_EQ(sent.get(k), v) << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(sent.has(k)) << k;
  }
}

}  // namespace

namespace {

// What a browser sends with a request, besides Host.
struct Sent {
  // Names the element in the trace and also selects the expected result below, where "link" is
  // compared by its text; renaming it changes what the test expects.
  const char* as;
  Fields headers;
};

// Browsers send no Origin with plain image, script and link requests, so the origin check alone
// would admit them; Sec-Fetch-Site is what gives them away. A GET of /monitor needs the marker in
// addition, whoever sends it.
TEST(Guard, RequestsFromOtherSitesAndMonitorOpensWithoutTheMarkerAreForbidden) {
  auto handler = guarded([](tw::http::ResponseWriter& w, tw::http::Request&) {
    w.writeHeader(200);
    w.write("inner\n");
  });
  // Builds a fresh request and writer for each call and returns status and body as a pair, so one
  // comparison covers both. The host is a valid one, which leaves the later checks to decide.
  auto answer = [&](const std::string& method, const std::string& path, const Fields& headers) {
    tw::http::Request req;
    req.method = method;
    req.target = req.path = req.rawPath = path;
    req.host = twtest::kServiceHost;
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    twtest::RecordingWriter w;
    handler(w, req);
    return std::pair{w.code(), w.body};
  };
  // The text "forbidden\n" differs from the host, origin and marker refusals in the first test, so
  // a match also shows which rule refused the request.
  const std::pair<int, std::string> admitted{200, "inner\n"}, forbidden{403, "forbidden\n"};

  // Another site's elements carry its Sec-Fetch headers and no Origin; only a link that
  // opens the test page itself gets through.
  for (const char* site : {"cross-site", "same-site"}) {
    // Two site values, three elements and five paths, each tried with and without the marker, make
    // 60 requests. Just 4 are admitted: the link to "/", for both site values, with and without
    // the marker.
    const std::vector<Sent> elements = {
        {"<img>",
         {{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}},
        {"<script>",
         {{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}}},
        {"link",
         {{"Sec-Fetch-Site", site},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Dest", "document"},
          {"Sec-Fetch-User", "?1"}}},
    };
    for (const Sent& e : elements) {
      for (const char* path : {"/monitor", "/ports", "/status", "/", "/flash"}) {
        SCOPED_TRACE(std::string(site) + " " + e.as + " " + path);
        const bool page = std::string(e.as) == "link" && std::string(path) == "/";
        EXPECT_EQ(answer("GET", path, e.headers), page ? admitted : forbidden);
        // The marker does not make another site's request one of ours.
        Fields marked = e.headers;
        // Works on a copy, because the same element's headers are used again for the next path.
        marked.push_back({"X-Tarnwick", tw::kMarker});
        EXPECT_EQ(answer("GET", path, marked), page ? admitted : forbidden);
      }
    }
  }

  const Fields marker = {{"X-Tarnwick", tw::kMarker}};
  // Each row gives a name, method, path, headers and the expected pair. An allowed Origin
  // outweighs "cross-site", which is how the designer gets through. The form post carries neither
  // Origin nor marker, yet expects "forbidden\n" and not the missing-marker text, so the site is
  // judged before the POST rule. The designer's preflight to /monitor passes without the marker,
  // as a browser's preflight names custom headers but does not carry them.
  const std::vector<
      std::tuple<const char*, std::string, std::string, Fields, std::pair<int, std::string>>>
      cases = {
          {"the test page opens a monitor", "GET", "/monitor",
           join({{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, marker}),
           admitted},
          {"the designer opens a monitor", "GET", "/monitor",
           join({{{"Origin", kDesigner},
                  {"Sec-Fetch-Site", "cross-site"},
                  {"Sec-Fetch-Mode", "cors"}},
                 marker}),
           admitted},
          {"the designer reads the ports",
           "GET",
           "/ports",
           {{"Origin", kDesigner}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
           admitted},
          {"the designer's preflight",
           "OPTIONS",
           "/monitor",
           {{"Origin", kDesigner}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
           {204, ""}},
          {"another site's preflight without Origin",
           "OPTIONS",
           "/flash",
           {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
           forbidden},
          {"another site's form to the page",
           "POST",
           "/",
           {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
           forbidden},
          {"a same-origin monitor open without the marker",
           "GET",
           "/monitor",
           {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}},
           forbidden},
          {"an address typed in",
           "GET",
           "/status",
           {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
           admitted},
          {"an address typed in opens no monitor",
           "GET",
           "/monitor",
           {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
           forbidden},
          // Without Sec-Fetch headers (curl, older browsers) only the marker rules count.
          {"curl reads the ports", "GET", "/ports", {}, admitted},
          {"curl opens a monitor without the marker", "GET", "/monitor", {}, forbidden},
          {"curl opens a monitor with the marker", "GET", "/monitor", marker, admitted},
          {"a monitor's POST is judged as every POST", "POST", "/monitor",
           join({{{"Origin", kLocalOrigin}}, marker}), admitted},
      };
  for (const auto& [name, method, path, headers, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer(method, path, headers), want);
  }
}

// The program tells its designer log of every admitted request from the designer's two origins,
// and of every refused foreign origin; the service's own page and requests without Origin are
// neither.
TEST(Guard, TellsOfTheDesignersAdmittedRequestsAndOfRefusedForeignOrigins) {
  // The callbacks append to these by reference, so they are declared before the handler and
  // outlive it.
  std::vector<std::string> passed, refused;
  // The two callbacks are given by position: the first hears of admitted designer origins, the
  // second of refused foreign ones. Swapping them would still compile, as both take a string.
  auto handler = guarded(
      [](tw::http::ResponseWriter& w, tw::http::Request&) {
        w.writeHeader(200);
        w.write("inner\n");
      },
      {[&](const std::string& o) { passed.push_back(o); },
       [&](const std::string& o) { refused.push_back(o); }});
  // The two lists are the complete expected reports for one request, so an empty list demands that
  // nothing was reported.
  struct Case {
    std::string origin;
    std::string host;
    int status;
    std::vector<std::string> passed, refused;
  };
  const std::string good = twtest::kServiceHost;
  const std::string plainDesigner = "http" + kDesigner.substr(kDesigner.find(':'));
  // Reporting does not simply follow the status. The designer's origin sent to the wrong host is
  // refused with 403 but appears in neither list: it was not admitted, and it is not foreign. The
  // service's own origins are admitted without a report.
  const std::vector<Case> cases = {
      {kDesigner, good, 200, {kDesigner}, {}},
      {kPreview, good, 200, {kPreview}, {}},
      {kLocalOrigin, good, 200, {}, {}},
      {"http://localhost:" + std::to_string(tw::kServicePort), good, 200, {}, {}},
      {"", good, 200, {}, {}},
      // Near misses of the designer's origin are foreign.
      {kDesigner + "/", good, 403, {}, {kDesigner + "/"}},
      {plainDesigner, good, 403, {}, {plainDesigner}},
      {"https://evil.example", good, 403, {}, {"https://evil.example"}},
      // A request to another host is refused whatever its origin; a foreign one is still told.
      {kDesigner, "localhost", 403, {}, {}},
      {"http://rebind.example:47210",
       "rebind.example:47210",
       403,
       {},
       {"http://rebind.example:47210"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " to " + c.host);
    // Both lists are cleared for each case, since they would otherwise carry over the reports of
    // earlier requests.
    passed.clear();
    refused.clear();
    tw::http::Request req;
    req.method = "GET";
    req.target = req.path = req.rawPath = "/ports";
    req.host = c.host;
    // An empty origin here means that no header is sent at all, unlike the first test, where a row
    // sends an Origin header with an empty value.
    if (!c.origin.empty()) req.headers.add("Origin", c.origin);
    twtest::RecordingWriter w;
    handler(w, req);
    EXPECT_EQ(w.code(), c.status);
    // Compares whole lists, so a request reported twice fails as surely as one not reported.
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(refused, c.refused);
  }
}

}  // namespace
