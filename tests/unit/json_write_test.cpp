#include "base/json_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct EscapeCase {
  const char* name;
  std::string in;
  std::string wire;
};

TEST(JsonWrite, StringsEscapeAsTheWireFormatRequires) {
  const EscapeCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", std::string("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x01\x1f", 2) + std::string(1, '\0'),
       R"("\u0001\u001f\u0000")"},
      {"html-safe", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"DEL stays raw", "\x7f", "\"\x7f\""},
      {"valid multibyte stays", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence at end", "a\xe2\x80", R"("a\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"latin-1 byte", "\xe9t\xe9", R"("\ufffdt\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::json::quote(c.in), c.wire) << c.name;
    // The log line's fast path writes what the event itself writes, after what is already out.
    std::string out = "earlier\n";
    tw::json::Event::appendLog(out, c.in);
    EXPECT_EQ(out, "earlier\n" + tw::json::Event::log(c.in).line()) << c.name;
  }
}

TEST(JsonWrite, ObjectsKeepTheGivenOrder) {
  struct Record {
    std::string id, note;
  };
  const std::vector<Record> none, two{{"a", ""}, {"<b>", "n"}};
  auto write = [](const std::vector<Record>& records) {
    std::string out = "prefix ";
    tw::json::ObjectWriter(out)
        .flag("ok", true)
        .text("z", "last key first")
        .number("n", -12)
        .list("items", records,
              [](tw::json::ObjectWriter& o, const Record& r) {
                o.text("id", r.id).textUnlessEmpty("note", r.note);
              })
        .textUnlessEmpty("gone", "")
        .close();
    return out;
  };
  EXPECT_EQ(write(none), R"(prefix {"ok":true,"z":"last key first","n":-12,"items":[]})");
  EXPECT_EQ(write(two), R"(prefix {"ok":true,"z":"last key first","n":-12,)"
                        R"("items":[{"id":"a"},{"id":"\u003cb\u003e","note":"n"}]})");
  std::string empty;
  tw::json::ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

TEST(JsonWrite, EventsSortTheirKeysWithNumbersAmongThem) {
  using tw::json::Event;
  EXPECT_EQ(Event::open("/dev/ttyUSB0", 115200).line(),
            "{\"baud\":115200,\"port\":\"/dev/ttyUSB0\",\"t\":\"open\"}\n");
  EXPECT_EQ(Event::serial("a<b").line(), "{\"m\":\"a\\u003cb\",\"t\":\"serial\"}\n");
  EXPECT_EQ(Event().number("b", 2).flag("a", false).number("b", 3).text("A", "x").line(),
            "{\"A\":\"x\",\"a\":false,\"b\":3}\n");
}
