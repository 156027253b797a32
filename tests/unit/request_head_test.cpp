/*
 * Runs readRequestHead over two tables, one of request heads it must refuse and one of heads it
 * must accept. fieldsOf turns a row's field list into Headers, and the outcome is compared with
 * the row's error text or with the parsed request and its two flags. Rows share no state, so one
 * can be added or moved freely.
 */
#include "service/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::http::Headers;
using tw::http::readRequestHead;

// Takes a list of pairs, not a map, so that a row can repeat a name, as the two-hosts row does
// with Host and HOST.
Headers fieldsOf(const std::vector<std::pair<std::string, std::string>>& list) {
  Headers h;
  for (const auto& [name, value] : list) h.add(name, value);
  return h;
}

TEST(RequestHead, RefusesFramingTwoPartiesCouldReadDifferently) {
  // Expected by the five rows whose Transfer-Encoding is not one single chunked, the list holding
  // just a comma included.
  const std::string other = "a transfer coding other than chunked alone";
  const struct {
    const char* name;
    // Major and minor digit together: 11 is HTTP/1.1, 10 is HTTP/1.0.
    unsigned version;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  } cases[] = {
      {"unknown coding", 11, "/", {{"Transfer-Encoding", "gzip"}}, other},
      {"coding after chunked", 11, "/", {{"Transfer-Encoding", "chunked, gzip"}}, other},
      {"coding before chunked", 11, "/", {{"Transfer-Encoding", "gzip, chunked"}}, other},
      {"chunked in two fields",
       11,
       "/",
       {{"Transfer-Encoding", "chunked"}, {"transfer-encoding", "chunked"}},
       other},
      {"an empty coding list", 11, "/", {{"Transfer-Encoding", " , "}}, other},
      {"chunked on HTTP/1.0",
       10,
       "/",
       {{"Transfer-Encoding", "chunked"}},
       "chunked framing on HTTP/1.0"},
      {"chunked beside a length",
       11,
       "/",
       {{"Content-Length", "3"}, {"Transfer-Encoding", "Chunked"}},
       "chunked framing beside a Content-Length"},
      {"two hosts", 11, "/", {{"Host", "a"}, {"HOST", "a"}}, "more than one Host field"},
      {"asterisk outside OPTIONS", 11, "*", {}, "request target in an unknown form"},
      {"broken escape", 11, "/a%zz", {}, "broken percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = readRequestHead("GET", c.target, c.version, fieldsOf(c.fields));
    // Ends the whole test at the first head accepted, since error() is read next; a wrong text
    // below lets the later rows run.
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().text(), c.error);
  }
}

TEST(RequestHead, GathersTheTargetTheHostAndWhatTheClientWaitsFor) {
  const struct {
    const char* name;
    std::string method, target;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    // The path is percent-decoded and loses its query, so "/a%20b?q" gives "/a b". A host in the
    // target wins over the Host field: a:2, not h:1.
    std::string path, host;
    // wantsContinue needs HTTP/1.1 and a whole list member, in any letter case: "x, 100-Continue"
    // counts, "100-continued" does not.
    bool serverOptions, wantsContinue;
  } cases[] = {
      {"origin form takes the Host field",
       "GET",
       "/a%20b?q",
       11,
       {{"host", "h:1"}},
       "/a b",
       "h:1",
       false,
       false},
      {"absolute form names the host",
       "GET",
       "http://a:2/x",
       11,
       {{"Host", "h:1"}},
       "/x",
       "a:2",
       false,
       false},
      {"no host", "GET", "/", 10, {}, "/", "", false, false},
      {"chunked alone",
       "POST",
       "/",
       11,
       {{"Transfer-Encoding", " chunked "}},
       "/",
       "",
       false,
       false},
      {"the server-wide OPTIONS query", "OPTIONS", "*", 11, {{"Host", "h"}}, "", "h", true, false},
      {"continue asked", "POST", "/", 11, {{"Expect", "100-continue"}}, "/", "", false, true},
      {"continue in a list",
       "POST",
       "/",
       11,
       {{"Expect", "x, 100-Continue"}},
       "/",
       "",
       false,
       true},
      {"continue on HTTP/1.0",
       "POST",
       "/",
       10,
       {{"Expect", "100-continue"}},
       "/",
       "",
       false,
       false},
      {"another expectation",
       "POST",
       "/",
       11,
       {{"Expect", "100-continued"}},
       "/",
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = readRequestHead(c.method, c.target, c.version, fieldsOf(c.fields));
    ASSERT_TRUE(head.ok()) << head.error().text();
    EXPECT_EQ(head->request.method, c.method);
    // The target stays as it was sent, escapes and query included.
    EXPECT_EQ(head->request.target, c.target);
    EXPECT_EQ(head->request.path, c.path);
    EXPECT_EQ(head->request.host, c.host);
    EXPECT_EQ(head->serverOptions, c.serverOptions);
    EXPECT_EQ(head->wantsContinue, c.wantsContinue);
  }
}

}  // namespace
