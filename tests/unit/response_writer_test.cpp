/*
 * Checks the exact bytes a WireWriter hands to its sink for whole, flushed, failed and broken-off
 * answers. Written bytes wait in the writer until flush passes them to send, or until finish hands
 * over what is left together with the choice to close. What the head says depends on which comes
 * first: a body still held at finish can be given its length, while an early flush must use chunks
 * or end the body by closing. A recording sink stands in for the connection and keeps the two ways
 * out apart.
 */
#include "service/response_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tw::http::Framing;
using tw::http::WireWriter;

// A send side that records what it was given, and fails once told to.
struct RecordingSink : tw::http::ByteSink {
  // A refused send records nothing, so sent lists just the pieces that were accepted.
  bool send(std::string_view bytes) override {
    if (broken) return false;
    sent.emplace_back(bytes);
    return true;
  }
  bool drain() override { return !broken; }
  // Records the end even when broken is set, so that tests can see that the writer still ends the
  // answer, and count how often.
  void finish(std::string bytes, bool closeAfter) override {
    ++finishes;
    last = std::move(bytes);
    closes = closeAfter;
  }
  bool failed() const override { return broken; }

  std::vector<std::string> sent;  // one entry per send
  std::string last;               // the bytes handed over with the end of the answer
  int finishes = 0;
  bool closes = false;
  bool broken = false;
};

// Ties a writer to a sink the test can inspect. The sink must stay declared before w: members are
// initialised in order of declaration, and w is built from it.
struct Answer {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  WireWriter w;
  explicit Answer(Framing framing) : w(sink, framing) {}
};

TEST(WireWriter, WholeAnswersCarryTheirLengthAndTheConnectionFieldTheyNeed) {
  // The values are the HTTP version (11 for 1.1, 10 for 1.0), whether the request was a HEAD, and
  // whether the connection has to close after the answer.
  const Framing v11{11, false, false}, v10{10, false, false}, closing{11, false, true},
      head{11, true, false};
  const std::string plain = "Content-Type: text/plain\r\n";
  const struct {
    const char* name;
    Framing framing;
    int status;  // 0: none set
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // Compared byte for byte, so the order of fields counts: the handler's own come first, then
    // Content-Length, then Connection.
    std::string wire;
    bool closes;
  } cases[] = {
      {"default status",
       v11,
       0,
       {{"Content-Type", "text/plain"}},
       "hi",
       "HTTP/1.1 200 OK\r\n" + plain + "Content-Length: 2\r\n\r\nhi",
       false},
      {"no body at all",
       v11,
       404,
       {},
       "",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 keeps alive only when told",
       v10,
       200,
       {},
       "x",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx",
       false},
      {"closing",
       closing,
       400,
       {},
       "bad\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbad\n",
       true},
      {"the handler's framing fields are the writer's",
       v11,
       200,
       {{"content-length", "99"},
        {"X-A", "1"},
        {"Transfer-Encoding", "chunked"},
        {"CONNECTION", "x, Close"}},
       "abc",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       true},
      {"line breaks in a value",
       v11,
       301,
       {{"Location", std::string("/a\r\nSet-Cookie: x\n") + '\0'}},
       "",
       // Beast's field container drops the white space the breaks became at the value's end.
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a  Set-Cookie: x\r\nContent-Length: "
       "0\r\n\r\n",
       false},
      {"HEAD: the length of the body left out",
       head,
       200,
       {},
       "12345",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       false},
      {"HEAD with nothing written", head, 200, {}, "", "HTTP/1.1 200 OK\r\n\r\n", false},
      {"no body for 204", v11, 204, {}, "dropped", "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"no body for 304", v11, 304, {}, "dropped", "HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"a status without a reason phrase",
       v11,
       299,
       {},
       "",
       "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n",
       false},
      {"a status out of range",
       v11,
       42,
       {},
       "",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a(c.framing);
    for (const auto& [name, value] : c.fields) a.w.header().add(name, value);
    // With 0 neither call is made, which leaves the writer to supply 200 by itself.
    if (c.status) {
      a.w.writeHeader(c.status);
      a.w.writeHeader(201);  // only the first status counts
    }
    // An empty body means no write call at all. That matters for HEAD: after a write of "12345"
    // the answer states a length of 5, but with nothing written it gives no length, since the
    // writer cannot know what a GET would have returned.
    if (!c.body.empty()) {
      EXPECT_TRUE(a.w.write(c.body));
    }
    a.w.finish();
    // Without a flush nothing may leave early: head and body go out together in finish.
    EXPECT_TRUE(a.sink->sent.empty());
    EXPECT_EQ(a.sink->finishes, 1);
    EXPECT_EQ(a.sink->last, c.wire);
    EXPECT_EQ(a.sink->closes, c.closes);
  }
}

TEST(WireWriter, FlushedAnswersGoOutInChunksOrUntilTheConnectionCloses) {
  {
    Answer a(Framing{11, false, false});
    a.w.header().set("Content-Type", "application/x-ndjson");
    // Four bytes, hence the chunk size "4" behind the head in the first send.
    a.w.write("one\n");
    EXPECT_TRUE(a.w.flush());
    a.w.writeHeader(500);      // too late: the status has gone
    EXPECT_TRUE(a.w.flush());  // nothing new: nothing sent
    a.w.write("two\n");
    // Two writes before one flush share a chunk: 4 + 6 bytes make 10, written in hex as "a".
    a.w.write("three\n");
    EXPECT_TRUE(a.w.flush());
    // Left unflushed, so finish has to send it: 300 is 12c in hex, and the last chunk follows in
    // the same bytes.
    a.w.write(std::string(300, 'x'));
    a.w.finish();
    const std::vector<std::string> sent = {
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: "
        "chunked\r\n\r\n4\r\none\n\r\n",
        "a\r\ntwo\nthree\n\r\n"};
    EXPECT_EQ(a.sink->sent, sent);
    EXPECT_EQ(a.sink->last, "12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n");
    EXPECT_FALSE(a.sink->closes);
  }
  {
    // A flush before any write sends the head alone; the end is the last chunk alone.
    Answer a(Framing{11, false, false});
    EXPECT_TRUE(a.w.flush());
    a.w.finish();
    EXPECT_EQ(a.sink->sent,
              std::vector<std::string>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"});
    EXPECT_EQ(a.sink->last, "0\r\n\r\n");
  }
  {
    // HTTP/1.0 has no chunked coding, so a body of unknown length can only be ended by closing.
    // The bytes go out bare, and the sink is told to close.
    Answer a(Framing{10, false, false});
    a.w.write("one\n");
    EXPECT_TRUE(a.w.flush());
    a.w.write("two\n");
    a.w.finish();
    EXPECT_EQ(a.sink->sent,
              std::vector<std::string>{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\none\n"});
    EXPECT_EQ(a.sink->last, "two\n");
    EXPECT_TRUE(a.sink->closes);
  }
  {
    // For HEAD the flush sends the head without the body. No bytes of a body follow, so finish has
    // nothing to hand over and the connection can stay open.
    Answer a(Framing{11, true, false});
    a.w.write("one\n");
    EXPECT_TRUE(a.w.flush());
    a.w.finish();
    EXPECT_EQ(a.sink->sent, std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\n"});
    EXPECT_EQ(a.sink->last, "");
  }
}

TEST(WireWriter, AFailedHandlerGetsA500OrACutOffAnswer) {
  {
    Answer a(Framing{11, false, false});
    a.w.header().set("X-Before", "1");
    a.w.writeHeader(201);
    a.w.write("partial");
    // Nothing has been sent yet, so the whole answer can still be replaced: X-Before, the 201 and
    // "partial" are all dropped. The new body is 22 bytes with its line end.
    a.w.fail();
    a.w.finish();
    EXPECT_EQ(a.sink->last,
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
              "internal server error\n");
    EXPECT_TRUE(a.sink->closes);
  }
  {
    // Once something was sent, the body is cut off: no last chunk, and the connection closes.
    Answer a(Framing{11, false, false});
    a.w.write("one\n");
    EXPECT_TRUE(a.w.flush());
    a.w.write("two\n");
    a.w.fail();
    EXPECT_FALSE(a.w.write("three\n"));
    a.w.finish();
    // The one send is the flushed head with "one\n". "two\n" was still held when fail was called
    // and is dropped.
    EXPECT_EQ(a.sink->sent.size(), 1u);
    EXPECT_EQ(a.sink->last, "");
    EXPECT_TRUE(a.sink->closes);
  }
}

TEST(WireWriter, WritesFailOnceTheConnectionHasFailed) {
  {
    Answer a(Framing{11, false, false});
    EXPECT_TRUE(a.w.write("one\n"));
    a.sink->broken = true;
    // The writer asks the sink before it accepts more bytes, so the failure shows here without a
    // flush in between.
    EXPECT_FALSE(a.w.write("two\n"));
    EXPECT_FALSE(a.w.flush());
    a.w.finish();
    // The sink is still told of the end, once, but gets no bytes.
    EXPECT_EQ(a.sink->finishes, 1);
    EXPECT_EQ(a.sink->last, "");
  }
  {
    // A send that fails fails every later write, and the connection closes after the answer.
    struct FailingSend : RecordingSink {
      bool send(std::string_view) override { return false; }
    };
    auto sink = std::make_shared<FailingSend>();
    WireWriter w(sink, Framing{11, false, false});
    // Succeeds because write only holds the bytes; the failure appears at the flush.
    EXPECT_TRUE(w.write("one\n"));
    EXPECT_FALSE(w.flush());
    // This sink leaves broken false, so failed() reports no trouble. The writer has to remember
    // the failed send itself.
    EXPECT_FALSE(w.write("two\n"));
    w.finish();
    EXPECT_EQ(sink->last, "");
    EXPECT_TRUE(sink->closes);
  }
}

}  // namespace

// The interim answer a client that sent "Expect: 100-continue" waits for: the status line alone.
TEST(WireWriter, TheContinueAnswerIsTheStatusLineAlone) {
  EXPECT_EQ(tw::http::continueAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
}
