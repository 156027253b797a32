/*
 * Checks how a request target is decoded and split, with tables of inputs and exact expected
 * results. Percent decoding is tried first by itself, then as a step of parseTarget, which cuts a
 * target into a decoded path, the raw path, the query and the host. Both return a result that
 * holds either a value or an error, so the tests look at ok() before they read either one.
 */
#include "service/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::http::parseTarget;
using tw::http::percentDecode;

TEST(RequestTarget, PercentDecodingTakesEveryEscapeAndRefusesBrokenOnes) {
  const struct {
    std::string in;
    std::string out;
  } decoded[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"%41%62%7e%7E", "Ab~~"},
      {"a%20b+c", "a b+c"},  // "+" is not a space in a path
      {"%2F%3f%23", "/?#"},
      {"%00%ff%FF", std::string("\0\xff\xff", 3)},
      {"%2541", "%41"},  // decoded once only
      {"end%41", "endA"},
  };
  for (const auto& c : decoded) {
    auto r = percentDecode(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  for (std::string broken : {"%", "%4", "a%", "a%4", "%zz", "%4g", "%g4", "%%41", "%-1", "% 41"}) {
    auto r = percentDecode(broken);
    EXPECT_FALSE(r.ok()) << broken;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only if there is one.
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "broken percent escape");
    }
  }
}

TEST(RequestTarget, SplitsOriginAndAbsoluteFormsIntoPathQueryAndHost) {
  const struct {
    std::string target;
    std::string path, rawPath, query, host;
  } cases[] = {
      {"/", "/", "/", "", ""},
      {"/a%20b/c?x=1&y=%2F", "/a b/c", "/a%20b/c", "x=1&y=%2F", ""},
      {"/a?b?c", "/a", "/a", "b?c", ""},
      {"/a?", "/a", "/a", "", ""},
      {"/a#frag", "/a#frag", "/a#frag", "", ""},
      {"/%3F?q", "/?", "/%3F", "q", ""},
      {"http://127.0.0.1:47210/status?q", "/status", "/status", "q", "127.0.0.1:47210"},
      {"http://localhost:47210", "/", "/", "", "localhost:47210"},
      {"http://h?q=1", "/", "/", "q=1", "h"},
      {"https://user:pw@h:1/x", "/x", "/x", "", "h:1"},
      {"HTTP://H/x", "/x", "/x", "", "H"},
      {"a+b-c.d://h/x", "/x", "/x", "", "h"},
      {"http:///x", "/x", "/x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parseTarget(c.target);
    // The message after an assertion is built only when it fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The split comes before the decoding: "/%3F?q" is cut at its literal "?", leaving "/%3F" as
    // rawPath and "q" as query, and only then does the path become "/?". Decoding first would cut
    // at the escaped one.
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->rawPath, c.rawPath);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->host, c.host);
  }
}

TEST(RequestTarget, RefusesOtherFormsAndBrokenEscapesInThePath) {
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {"", "empty request target"},
      {"*", "request target in an unknown form"},
      {"status", "request target in an unknown form"},
      {"h:47210", "request target in an unknown form"},
      {"://h/x", "request target in an unknown form"},
      {"1http://h/x", "request target in an unknown form"},
      {"ht tp://h/x", "request target in an unknown form"},
      {"/a%zz", "broken percent escape"},
      {"http://h/a%4", "broken percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parseTarget(c.target);
    ASSERT_FALSE(r.ok());
    // The text tells the two refusals apart: "/a%zz" has a known form and fails in its escape,
    // while "status" fails by its form.
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A broken escape in the query is the handler's business.
  EXPECT_TRUE(parseTarget("/a?x=%zz").ok());
}

}  // namespace
