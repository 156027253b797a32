#include "base/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::json::BadText;
using tw::json::ReadOptions;
using tw::json::Value;

// A small record with a text field and a list field. Each read is logged, so that a case shows
// which members reached the record and in what order, and what it ended up holding.
std::string readRecord(std::string_view body, ReadOptions options = {}) {
  std::optional<Value> doc = tw::json::parse(body, options);
  if (!doc) return "no json";
  std::string name = "-", log;
  std::string list = "-";
  auto text = [&](const Value& v) {
    if (v.isNull()) {
      log += "null;";
      name = "-";
      return true;
    }
    if (!v.isString()) return false;
    log += v.text() + ";";
    name = v.text();
    return true;
  };
  auto entries = [&](const Value& v) {
    if (!v.isArray()) return false;
    list.clear();
    for (const Value& entry : v.items()) {
      if (!entry.isString()) return false;
      list += entry.text() + ",";
    }
    return true;
  };
  if (!tw::json::readMembers(*doc, {{"name", text}, {"list", entries}})) return "bad";
  return "name=" + name + " list=" + list + " reads=" + log;
}

}  // namespace

TEST(JsonRead, MemberRules) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exact names", R"({"name":"a","list":["x","y"]})", "name=a list=x,y, reads=a;"},
      {"names in any letter case", R"({"NAME":"a","LiSt":[]})", "name=a list= reads=a;"},
      {"no members", "{}", "name=- list=- reads="},
      {"a later duplicate counts", R"({"name":"a","name":"b"})", "name=b list=- reads=a;b;"},
      {"a later one counts whatever the case of either", R"({"name":"a","NAME":"b","Name":"c"})",
       "name=c list=- reads=a;b;c;"},
      {"an exact name does not beat a later one in another case", R"({"name":"a","NAME":"b"})",
       "name=b list=- reads=a;b;"},
      {"a later list replaces the earlier", R"({"list":["x"],"LIST":["y","z"]})",
       "name=- list=y,z, reads="},
      {"null reaches the field, in its place", R"({"name":"a","name":null})",
       "name=- list=- reads=a;null;"},
      {"unknown members of every type ignored",
       R"({"n":1,"x":{"name":"inner"},"y":[{"name":5}],"z":null,"t":true,"name":"a"})",
       "name=a list=- reads=a;"},
      {"a name that only starts like a field is unknown", R"({"names":5,"nam":[]})",
       "name=- list=- reads="},
      {"non-ASCII letters are not folded", "{\"N\xc3\x81ME\":5}", "name=- list=- reads="},
      // Wrong types fail the whole read.
      {"a number for text", R"({"name":5})", "bad"},
      {"an object for text", R"({"name":{}})", "bad"},
      {"a wrong-typed member that a later one overrides", R"({"name":5,"name":"a"})", "bad"},
      {"a wrong-typed later member in another case", R"({"name":"a","NAME":true})", "bad"},
      {"a wrong-typed list entry", R"({"list":["x",1]})", "bad"},
      // The document must be an object.
      {"a list document", R"([{"name":"a"}])", "bad"},
      {"a string document", R"("name")", "bad"},
      {"a null document", "null", "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(readRecord(c.body), c.want) << c.what;
}

TEST(JsonRead, BrokenTextUnderEachOption) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* what;
    std::string body;
    std::string refuse, repair, keep;
  };
  const Case cases[] = {
      {"valid UTF-8 and a proper surrogate pair", R"({"name":"é\ud83d\ude00"})",
       "name=\xc3\xa9\xf0\x9f\x98\x80 list=- reads=\xc3\xa9\xf0\x9f\x98\x80;",
       "name=\xc3\xa9\xf0\x9f\x98\x80 list=- reads=\xc3\xa9\xf0\x9f\x98\x80;",
       "name=\xc3\xa9\xf0\x9f\x98\x80 list=- reads=\xc3\xa9\xf0\x9f\x98\x80;"},
      {"a byte that is not UTF-8, and a truncated sequence", "{\"name\":\"a\xff\xe2\x80z\"}",
       "no json", "name=a" + fffd + fffd + fffd + "z list=- reads=a" + fffd + fffd + fffd + "z;",
       "name=a\xff\xe2\x80z list=- reads=a\xff\xe2\x80z;"},
      {"lone surrogate escapes", R"({"name":"\ud800|\udc00\ud800"})", "no json",
       "name=" + fffd + "|" + fffd + fffd + " list=- reads=" + fffd + "|" + fffd + fffd + ";",
       "no json"},
      {"an escaped backslash before u is no escape", R"({"name":"\\ud800"})",
       "name=\\ud800 list=- reads=\\ud800;", "name=\\ud800 list=- reads=\\ud800;",
       "name=\\ud800 list=- reads=\\ud800;"},
      {"a bad byte in a member name keeps it from matching", "{\"na\xffme\":\"a\"}", "no json",
       "name=- list=- reads=", "name=- list=- reads="},
      {"a bad byte outside strings", "{\"name\":\"a\"\xff}", "no json", "no json", "no json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readRecord(c.body, {BadText::refuse}), c.refuse) << c.what;
    EXPECT_EQ(readRecord(c.body, {BadText::repair}), c.repair) << c.what;
    EXPECT_EQ(readRecord(c.body, {BadText::keep}), c.keep) << c.what;
  }
}

TEST(JsonRead, WhatFollowsTheValueAndHowDeepItGoes) {
  ReadOptions first;
  first.firstValueOnly = true;
  struct Case {
    const char* what;
    std::string body;
    std::string whole, firstOnly;
  };
  const Case cases[] = {
      {"white space around the value", " \r\n\t{\"name\":\"a\"} \n", "name=a list=- reads=a;",
       "name=a list=- reads=a;"},
      {"a second value", R"({"name":"a"}{"name":"b"})", "no json", "name=a list=- reads=a;"},
      {"garbage after the value", R"({"name":"a"} garbage {)", "no json", "name=a list=- reads=a;"},
      {"empty text", "", "no json", "no json"},
      {"white space only", " \n", "no json", "no json"},
      {"unterminated", R"({"name":"a")", "no json", "no json"},
      {"a trailing comma", R"({"name":"a",})", "no json", "no json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readRecord(c.body), c.whole) << c.what;
    EXPECT_EQ(readRecord(c.body, first), c.firstOnly) << c.what;
  }

  ReadOptions shallow;
  shallow.maxDepth = 3;
  EXPECT_EQ(readRecord(R"({"x":[[1]]})", shallow), "name=- list=- reads=");
  EXPECT_EQ(readRecord(R"({"x":[[[1]]]})", shallow), "no json");

  // A request may nest ten thousand levels deep.
  ReadOptions deep;
  deep.maxDepth = 10000;
  const std::size_t levels = 9999;
  const std::string nested =
      "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"name\":\"a\"}";
  EXPECT_EQ(readRecord(nested, deep), "name=a list=- reads=a;");
}

TEST(JsonRead, KeepsEveryMemberInDocumentOrder) {
  std::optional<Value> doc = tw::json::parse(R"({"b":1,"a":[true,null,"s"],"b":{"c":false}})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->isObject());
  const auto& m = doc->items();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name(), "b");
  EXPECT_EQ(m[0].kind(), Value::Kind::number);
  EXPECT_EQ(m[1].name(), "a");
  ASSERT_TRUE(m[1].isArray());
  ASSERT_EQ(m[1].items().size(), 3u);
  EXPECT_TRUE(m[1].items()[0].isBool() && m[1].items()[0].flag());
  EXPECT_TRUE(m[1].items()[1].isNull());
  EXPECT_EQ(m[1].items()[2].text(), "s");
  EXPECT_EQ(m[2].name(), "b");
  ASSERT_TRUE(m[2].isObject());
  ASSERT_EQ(m[2].items().size(), 1u);
  EXPECT_EQ(m[2].items()[0].name(), "c");
  EXPECT_FALSE(m[2].items()[0].flag());
}
