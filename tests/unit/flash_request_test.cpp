/*
 * Feeds raw JSON bodies to the flash request decoder and to the checks for the one-port and
 * many-port jobs, and compares the outcomes as single strings. Small helpers flatten each outcome:
 * describe prints a decoded request, while answer and answerMany print "ok" or the status and
 * message of the refusal. The tables hold one input per row, and the body helper supplies a valid
 * code so that a row usually varies one thing. Together the rows fix the order of the checks:
 * method first, then the request's fields and counts, then the library names.
 */
#include "flash/flash_request.h"

#include <gtest/gtest.h>

using tw::flash::CheckedRequest;
using tw::flash::checkFlashRequest;
using tw::flash::decodeFlashReq;
using tw::flash::flashReq;

namespace {

// The decoded request in one line, so that a table can state what it expects.
std::string describe(const std::optional<flashReq>& r) {
  // A failed decode is kept apart from a decode that finds nothing: the body "null" decodes to an
  // empty request and prints as kEmpty, while an empty body prints "bad".
  if (!r) return "bad";
  std::string s = "code=" + r->Code + " fqbn=" + r->FQBN + " port=" + r->Port + " libs=[";
  for (std::size_t i = 0; i < r->Libraries.size(); ++i) {
    // The comma is written by position, not by content, so an empty name still shows: ["a",null]
    // prints as [a,] and can't be mistaken for [a].
    if (i) s += ',';
    s += r->Libraries[i];
  }
  s += "] upload=";
  // Upload has three states. Absent and null both print "absent", and the difference from an
  // explicit false matters later, because only false turns a job into compile-only.
  s += r->Upload ? (*r->Upload ? "true" : "false") : "absent";
  return s;
}

// Expected text of a request that decoded well but set nothing; it must keep the wording and field
// order of describe.
const std::string kEmpty = "code= fqbn= port= libs=[] upload=absent";

}  // namespace

// Member names match without regard to case, and members take effect in the order they appear, so
// the last one wins and a later null clears an earlier value. A wrong type fails the whole body
// even if a later member would have replaced it. Unknown members are skipped whatever they hold,
// even 1e999, which is beyond the range of a double.
TEST(FlashRequestDecode, FollowsTheServiceReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"all fields",
       R"({"code":"x","fqbn":"a:b:c","port":"COM3","libraries":["L1","L2"],"upload":false})",
       "code=x fqbn=a:b:c port=COM3 libs=[L1,L2] upload=false"},
      {"names without regard to case",
       R"({"CODE":"x","Fqbn":"f","pORT":"p","LIBRARIES":["l"],"UpLoad":true})",
       "code=x fqbn=f port=p libs=[l] upload=true"},
      {"unknown members of every kind ignored",
       R"({"extra":{"code":"no","n":[1,{"a":null}]},"code":"x","more":[true,1e999],"z":-1.5})",
       "code=x fqbn= port= libs=[] upload=absent"},
      {"later duplicate wins", R"({"code":"a","code":"b"})",
       "code=b fqbn= port= libs=[] upload=absent"},
      {"later duplicate wins across letter case", R"({"code":"a","CODE":"b","code":"c"})",
       "code=c fqbn= port= libs=[] upload=absent"},
      {"a later list replaces an earlier one", R"({"libraries":["a","b"],"Libraries":["c"]})",
       "code= fqbn= port= libs=[c] upload=absent"},
      {"null leaves strings and the list empty",
       R"({"code":"a","code":null,"fqbn":null,"libraries":["x"],"libraries":null,"upload":true,"upload":null})",
       kEmpty},
      {"null inside the list is an empty name", R"({"libraries":["a",null]})",
       "code= fqbn= port= libs=[a,] upload=absent"},
      {"empty object", "{}", kEmpty},
      {"null document", "null", kEmpty},
      {"white space around the value", " \r\n\t{\"code\":\"x\"} \n",
       "code=x fqbn= port= libs=[] upload=absent"},
      {"data after the first value ignored", R"({"code":"x"}{"code":"y"} garbage {)",
       "code=x fqbn= port= libs=[] upload=absent"},
      {"escapes decoded", R"({"code":"a\n\"\u00e9\ud83d\ude00\/"})",
       "code=a\n\"\xc3\xa9\xf0\x9f\x98\x80/ fqbn= port= libs=[] upload=absent"},
      {"bytes that are not UTF-8 become U+FFFD, one each", "{\"code\":\"a\xff\xe2\x80z\"}",
       "code=a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz fqbn= port= libs=[] upload=absent"},
      {"bad bytes in a member name",
       "{\"co\xff"
       "de\":\"x\",\"fqbn\":\"f\xc0\"}",
       "code= fqbn=f\xef\xbf\xbd port= libs=[] upload=absent"},
      {"lone surrogate escapes become U+FFFD",
       R"({"code":"\ud800|\udfff|\ud800\u0041|\udc00\ud800|\ud800\ud800\udc00"})",
       "code=\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"
       "A|\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xf0\x90\x80\x80"
       " fqbn= port= libs=[] upload=absent"},
      {"an escaped backslash before u is no escape", R"({"code":"\\ud800"})",
       "code=\\ud800 fqbn= port= libs=[] upload=absent"},
      // Failures.
      {"empty body", "", "bad"},
      {"white space only", "  \n", "bad"},
      {"malformed", R"({"code":"x",})", "bad"},
      {"unterminated", R"({"code":"x")", "bad"},
      {"bad byte outside a string", "{\"code\":\"x\"\xff}", "bad"},
      {"code as a number", R"({"code":5})", "bad"},
      {"fqbn as a list", R"({"fqbn":["a"]})", "bad"},
      {"port as an object", R"({"port":{}})", "bad"},
      {"port as a boolean", R"({"port":true})", "bad"},
      {"libraries as a string", R"({"libraries":"a"})", "bad"},
      {"a library as a number", R"({"libraries":["a",1]})", "bad"},
      {"a library as a list", R"({"libraries":[["a"]]})", "bad"},
      {"upload as a string", R"({"upload":"false"})", "bad"},
      {"upload as a number", R"({"upload":0})", "bad"},
      {"a wrong-typed member overridden later still fails", R"({"code":1,"code":"x"})", "bad"},
      {"a list document", R"([{"code":"x"}])", "bad"},
      {"a string document", R"("x")", "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(decodeFlashReq(c.body)), c.want) << c.name;
}

namespace {

// Turns the checked result into text, so one comparison covers both status and message, as in "400
// bad library name". The accepted request itself is dropped here; tests that need its fields call
// checkFlashRequest directly.
std::string answer(std::string_view method, const std::string& body) {
  auto r = checkFlashRequest(method, body);
  if (!r) return std::to_string(r.error().status) + " " + r.error().message;
  return "ok";
}

// Builds a JSON list of n copies of one name; libs(2) gives ["Servo","Servo"]. The 20-entry row
// passes with such a list, so repeated names are allowed and the limit counts entries. The name
// goes in unescaped and must not hold quotes or backslashes.
std::string libs(int n, const std::string& name = "Servo") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '"';
    s += name;
    s += '"';
  }
  s += ']';
  return s;
}

// Puts the given members after a valid code. A comma is written before them, so fields must hold
// at least one member: an empty string would leave a trailing comma, which the decoder refuses.
std::string body(const std::string& fields) {
  return "{\"code\":\"void setup(){}\"," + fields + "}";
}

}  // namespace

// Where a row breaks two rules, the expected message shows which check comes first. PUT with a
// body that is not JSON gives 405, so the method is judged before the body. A list of 21 names
// like ".x" gives "bad request" and not "bad library name", so the count is judged before the
// names, and a bad fqbn also comes before a bad library.
TEST(FlashRequestCheck, AnswersInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string want;
  };
  const std::string uno = R"("fqbn":"arduino:avr:uno")";
  // Upload defaults to true: absent or null, it needs a valid port, while an explicit false makes
  // even "nonsense" acceptable as a port. Code counts as empty when it holds only white space, and
  // that includes U+00A0 and U+3000. The \n inside the raw strings is a JSON escape, so the checks
  // meet a real line break at the end of the fqbn or port and must not let it pass.
  const Case cases[] = {
      {"GET", "GET", body(uno + R"(,"port":"COM3")"), "405 POST only"},
      {"lower-case post", "post", body(uno + R"(,"port":"COM3")"), "405 POST only"},
      {"method before body", "PUT", "not json", "405 POST only"},
      {"not JSON", "POST", "not json", "400 bad request"},
      {"empty object", "POST", "{}", "400 bad request"},
      {"code of white space", "POST",
       R"({"code":" \n\t\r\u00a0\u3000","fqbn":"a:b:c","upload":false})", "400 bad request"},
      {"no fqbn", "POST", body(R"("upload":false)"), "400 bad request"},
      {"fqbn of two fields", "POST", body(R"("fqbn":"arduino:avr","upload":false)"),
       "400 bad request"},
      {"fqbn with a line break", "POST", body(R"("fqbn":"arduino:avr:uno\n","upload":false)"),
       "400 bad request"},
      {"fqbn with options", "POST",
       body(R"("fqbn":"arduino:avr:nano:cpu=atmega328old","upload":false)"), "ok"},
      {"upload absent needs a port", "POST", body(uno), "400 bad request"},
      {"upload null needs a port", "POST", body(uno + R"(,"upload":null)"), "400 bad request"},
      {"compile only needs none", "POST", body(uno + R"(,"upload":false)"), "ok"},
      {"compile only ignores a bad port", "POST",
       body(uno + R"(,"port":"nonsense","upload":false)"), "ok"},
      {"COM3", "POST", body(uno + R"(,"port":"COM3")"), "ok"},
      {"/dev/ttyUSB0", "POST", body(uno + R"(,"port":"/dev/ttyUSB0","upload":true)"), "ok"},
      {"com3", "POST", body(uno + R"(,"port":"com3")"), "400 bad request"},
      {"COM1234", "POST", body(uno + R"(,"port":"COM1234")"), "400 bad request"},
      {"a further slash", "POST", body(uno + R"(,"port":"/dev/serial/by-id")"), "400 bad request"},
      {"port with a line break", "POST", body(uno + R"(,"port":"COM3\n")"), "400 bad request"},
      {"20 libraries", "POST", body(uno + R"(,"upload":false,"libraries":)" + libs(20)), "ok"},
      {"21 libraries", "POST", body(uno + R"(,"upload":false,"libraries":)" + libs(21)),
       "400 bad request"},
      {"21 bad names still count first", "POST",
       body(uno + R"(,"upload":false,"libraries":)" + libs(21, ".x")), "400 bad request"},
      {"spaces around a name", "POST",
       body(uno + R"(,"upload":false,"libraries":["  Adafruit NeoPixel@1.12.0 "])"), "ok"},
      {"a dot first", "POST", body(uno + R"(,"upload":false,"libraries":[".hidden"])"),
       "400 bad library name"},
      {"a slash", "POST", body(uno + R"(,"upload":false,"libraries":["a/b"])"),
       "400 bad library name"},
      {"an empty name", "POST", body(uno + R"(,"upload":false,"libraries":["Servo",""])"),
       "400 bad library name"},
      {"spaces only", "POST", body(uno + R"(,"upload":false,"libraries":["   "])"),
       "400 bad library name"},
      {"bad fqbn and bad library", "POST", body(R"("fqbn":"x","upload":false,"libraries":["/"])"),
       "400 bad request"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.method, c.body), c.want) << c.name;
}

// The limit is 300000 bytes of decoded code, not of the JSON text that carries it, and the rows
// sit on both sides of that edge.
TEST(FlashRequestCheck, CodeLimitCountsDecodedBytesBeforeTrimming) {
  // The argument goes between the quotes as it stands, so it must already be valid JSON string
  // content: "\\n" here means an escape for the decoder, not a line break.
  auto withCode = [](const std::string& codeJson) {
    std::string b = R"({"fqbn":"arduino:avr:uno","upload":false,"code":")";
    b += codeJson;
    b += "\"}";
    return b;
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string codeJson;
    std::string want;
  };
  // The leading x keeps the rows of line breaks from counting as white space only, which would be
  // refused for another reason. One x and 299999 escapes take 599999 characters of JSON but decode
  // to 300000 bytes, so they pass. In the next pair 150000 two-byte characters make exactly
  // 300000, and one more "a" tips it over. The last row is 150000 + 1 + 150000 = 300001, refused
  // although trimming would leave one byte.
  const Case cases[] = {
      {"300000 bytes", std::string(300000, 'a'), "ok"},
      {"300001 bytes", std::string(300001, 'a'), "400 bad request"},
      // An escape that decodes to one byte counts once...
      {"escapes decoding to 300000 bytes", std::string("x").append(repeat("\\n", 299999)), "ok"},
      {"escapes decoding to 300001 bytes", std::string("x").append(repeat("\\n", 300000)),
       "400 bad request"},
      // ...and a two-byte character twice.
      {"two-byte characters, 300000 bytes", repeat("\xc3\xa9", 150000), "ok"},
      {"two-byte characters, 300001 bytes", repeat("\\u00e9", 150000).append("a"),
       "400 bad request"},
      // White space around the code counts before any trimming.
      {"spaces around the code",
       std::string(150000, ' ').append("x").append(std::string(150000, ' ')), "400 bad request"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("POST", withCode(c.codeJson)), c.want) << c.name;

  // An accepted code keeps its blank lines and spaces.
  auto r = checkFlashRequest("POST", withCode("\\n\\n  void setup(){}\\n\\n"));
  // Stops the test on a refusal, since the next line reads the request held by the result.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->req.Code, "\n\n  void setup(){}\n\n");
}

// Looks at the accepted request itself, which the tables above reduce to "ok". Upload is left out
// of the body and must come back as true; library names must come back trimmed and in their order.
TEST(FlashRequestCheck, KeepsTheUploadChoiceAndTrimmedLibraryNames) {
  auto r = checkFlashRequest(
      "POST",
      R"({"code":"x","fqbn":"arduino:avr:uno","port":"COM3","libraries":[" Servo ","\tWire\u3000","A@1.2"]})");
  ASSERT_TRUE(r.ok());
  const CheckedRequest& c = *r;
  EXPECT_TRUE(c.upload);
  // The second name arrives with a tab before it and U+3000 after it, so trimming must cover more
  // than ASCII spaces.
  EXPECT_EQ(c.libraries, (std::vector<std::string>{"Servo", "Wire", "A@1.2"}));
  EXPECT_EQ(c.req.Port, "COM3");

  // No port is given: the explicit false is what lets this body pass, and it must survive as false
  // in the result.
  auto compileOnly =
      checkFlashRequest("POST", R"({"code":"x","fqbn":"arduino:avr:uno","upload":false})");
  ASSERT_TRUE(compileOnly.ok());
  EXPECT_FALSE(compileOnly->upload);
}

namespace {

// Adds the ports to "ok", so a row also proves that they are kept complete and in the order sent,
// as in "ok COM3 /dev/ttyACM0".
std::string answerMany(std::string_view method, const std::string& body) {
  auto r = tw::flash::checkFlashManyRequest(method, body);
  if (!r) return std::to_string(r.error().status) + " " + r.error().message;
  std::string s = "ok";
  for (const std::string& p : r->req.Ports) s += " " + p;
  return s;
}

// A JSON list of n ports /dev/ttyUSB0, /dev/ttyUSB1, ...
std::string portList(int n) {
  std::string s = "[";
  // The explicit std::string makes the + join text; without it two character pointers would be
  // added, which does not compile.
  for (int i = 0; i < n; ++i)
    s += (i ? ",\"" : "\"") + std::string("/dev/ttyUSB") + std::to_string(i) + "\"";
  return s + "]";
}

}  // namespace

// The port list must hold 1 to 16 entries, each matching the port pattern and none repeated,
// unlike the library list, where repeats pass. A null list after a good one clears it and is
// refused as empty, and a null entry is refused as well.
TEST(FlashManyRequestCheck, TakesOneToSixteenDifferentPorts) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string want;
  };
  const std::string uno = R"("fqbn":"arduino:avr:uno")";
  // Built from the same names and order as portList(16), so the two must change together.
  std::string sixteen = "ok";
  for (int i = 0; i < 16; ++i) sixteen += " /dev/ttyUSB" + std::to_string(i);
  const Case cases[] = {
      {"GET", "GET", body(uno + R"(,"ports":["COM3"])"), "405 POST only"},
      {"two ports", "POST", body(uno + R"(,"ports":["COM3","/dev/ttyACM0"])"),
       "ok COM3 /dev/ttyACM0"},
      {"one port", "POST", body(uno + R"(,"Ports":["COM3"])"), "ok COM3"},
      {"16 ports", "POST", body(uno + ",\"ports\":" + portList(16)), sixteen},
      {"17 ports", "POST", body(uno + ",\"ports\":" + portList(17)), "400 bad request"},
      {"no ports", "POST", body(uno), "400 bad request"},
      {"an empty list", "POST", body(uno + R"(,"ports":[])"), "400 bad request"},
      {"null", "POST", body(uno + R"(,"ports":["COM3"],"ports":null)"), "400 bad request"},
      {"one port as a string", "POST", body(uno + R"(,"ports":"COM3")"), "400 bad request"},
      {"a port as a number", "POST", body(uno + R"(,"ports":["COM3",4])"), "400 bad request"},
      {"a null port", "POST", body(uno + R"(,"ports":["COM3",null])"), "400 bad request"},
      {"the same port twice", "POST", body(uno + R"(,"ports":["COM3","COM4","COM3"])"),
       "400 bad request"},
      {"a port outside the pattern", "POST",
       body(uno + R"(,"ports":["COM3","/dev/serial/by-id/x"])"), "400 bad request"},
      {"lower-case com", "POST", body(uno + R"(,"ports":["com3"])"), "400 bad request"},
      // "port" and "upload" are the single job's; this job always uploads to its list.
      {"port and upload are not used", "POST",
       body(uno + R"(,"port":"nonsense","upload":false,"ports":["COM3"])"), "ok COM3"},
      {"a bad fqbn", "POST", body(R"("fqbn":"x","ports":["COM3"])"), "400 bad request"},
      {"a bad library", "POST", body(uno + R"(,"ports":["COM3"],"libraries":["/"])"),
       "400 bad library name"},
  };
  for (const auto& c : cases) EXPECT_EQ(answerMany(c.method, c.body), c.want) << c.name;
  // The single job reads "ports" as any unknown member: of whatever type, and ignored.
  EXPECT_EQ(answer("POST", body(uno + R"(,"port":"COM3","ports":5)")), "ok");
}
