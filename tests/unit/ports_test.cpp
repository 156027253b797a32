/*
 * Checks how the board list printed by Arduino CLI becomes the JSON answer with the serial ports.
 * The parsing tests feed text straight to parsePortsOK and compare what portsJSON writes, or the
 * one error sentence for output that is not accepted. The handler tests run PortsHandler
 * in-process on a fake CLI whose behaviour a scenario file sets, and read its call log to count
 * the attempts. They cover a deadline in either attempt, a request that ends early, children that
 * cannot start, and a listing that works.
 */
#include "ports/ports.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "support/fake_cli.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"
#include "support/test_console.h"
#include "support/test_layout.h"
#include "toolchain/toolchain.h"

using namespace std::chrono_literals;
using tw::Context;

namespace {

// Each case: the board list's output, and the success answer expected from it (nullopt: the
// output is not accepted).
struct ParseCase {
  const char* name;
  std::string output;
  // In the first test nullopt stands for output that must be refused; the second test has an
  // answer in every case and reads it without asking.
  std::optional<std::string> answer;
};

const char* const kEmpty = "{\"ok\":true,\"ports\":[]}";

// An answer with the given port objects.
std::string ports(const std::string& items) { return "{\"ok\":true,\"ports\":[" + items + "]}"; }

TEST(ParsePorts, AcceptedShapesAndEmptyAnswers) {
  // The forms of "nothing found" are narrow: "{}" and "null" are taken with white space around
  // them, but "{ }" is refused, and so is a detected_ports that is null, even when a list came
  // before it.
  const ParseCase cases[] = {
      {"empty object", "{}", kEmpty},
      {"empty object in white space", " \r\n\t{}\n\n", kEmpty},
      {"empty detected_ports", "{\"detected_ports\": []}", kEmpty},
      {"member name in another case", "{\"Detected_Ports\": []}", kEmpty},
      {"bare empty list", "[]", kEmpty},
      {"null", "null", kEmpty},
      {"null in white space", "\n null \n", kEmpty},
      {"space inside the braces", "{ }", std::nullopt},
      {"detected_ports null", "{\"detected_ports\": null}", std::nullopt},
      {"object without detected_ports", "{\"ports\": []}", std::nullopt},
      {"detected_ports of the wrong type", "{\"detected_ports\": {}}", std::nullopt},
      {"a later null empties the list", "{\"detected_ports\": [], \"DETECTED_PORTS\": null}",
       std::nullopt},
      {"empty output", "", std::nullopt},
      {"white space only", "  \n", std::nullopt},
      {"not JSON", "Error: no discovery", std::nullopt},
      {"two values", "[] []", std::nullopt},
      {"a number", "5", std::nullopt},
      {"a string", "\"[]\"", std::nullopt},
      {"list of non-objects", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = tw::parsePortsOK(c.output);
    // Has to be an ASSERT: with the two out of step, the code below would read an answer that is
    // not there.
    ASSERT_EQ(list.ok(), c.answer.has_value());
    if (list)
      EXPECT_EQ(tw::portsJSON(*list), *c.answer);
    else
      EXPECT_EQ(list.error().text(), "unexpected answer from Arduino CLI");
  }
}

// Covers what is kept, dropped or changed in a listing. Ports of another protocol are left out,
// but a missing, null or empty protocol counts as serial; members without a value are left out of
// the answer, apart from address and label, which are always written.
TEST(ParsePorts, PortsTheirIdsChipsAndBoards) {
  // The real CLI's shape: two serial ports, one with a recognised board, and a network port.
  const std::string real = R"js({
  "detected_ports": [
    {
      "matching_boards": [{"name": "Arduino Uno", "fqbn": "arduino:avr:uno"}],
      "port": {"address": "/dev/ttyACM0", "label": "/dev/ttyACM0", "protocol": "serial",
               "protocol_label": "Serial Port (USB)",
               "properties": {"pid": "0x0043", "serialNumber": "8573", "vid": "0x2341"},
               "hardware_id": "8573"}
    },
    {
      "port": {"address": "/dev/ttyUSB0", "label": "/dev/ttyUSB0", "protocol": "serial",
               "properties": {"pid": "0xEA60", "vid": "0x10C4"}}
    },
    {
      "matching_boards": [{"name": "ESP32 Dev", "fqbn": "esp32:esp32:esp32"}],
      "port": {"address": "192.168.1.7", "label": "esp32 at 192.168.1.7", "protocol": "network"}
    }
  ]
})js";
  // In the first case three ports go in and two come out, as the network port is dropped. The vid
  // 0x10C4 comes out as 0x10c4 and gives the chip name, and the port without matching boards has
  // neither board nor fqbn.
  const ParseCase cases[] = {
      {"real output", real,
       ports(R"({"address":"/dev/ttyACM0","label":"/dev/ttyACM0","board":"Arduino Uno",)"
             R"("fqbn":"arduino:avr:uno","vid":"0x2341","pid":"0x0043","chip":"Arduino"},)"
             R"({"address":"/dev/ttyUSB0","label":"/dev/ttyUSB0","vid":"0x10c4","pid":"0xea60",)"
             R"("chip":"CP210x USB-serial"})")},
      {"bare list", R"([{"port": {"address": "COM3", "label": "COM3", "protocol": "serial"}}])",
       ports(R"({"address":"COM3","label":"COM3"})")},
      {"entry without port is listed empty", R"({"detected_ports": [{}]})",
       ports(R"({"address":"","label":""})")},
      {"null entry is listed empty", "[null]", ports(R"({"address":"","label":""})")},
      {"empty protocol is kept", R"([{"port": {"address": "a", "label": "b", "protocol": ""}}])",
       ports(R"({"address":"a","label":"b"})")},
      {"protocol must be exactly serial",
       R"([{"port": {"address": "a", "protocol": "Serial"}}, {"port": {"address": "b", "protocol": "dfu"}}])",
       kEmpty},
      {"upper-case vid and pid are lower-cased",
       R"([{"port": {"address": "a", "properties": {"vid": "0x1A86", "pid": "0x7523"}}}])",
       ports(
           R"({"address":"a","label":"","vid":"0x1a86","pid":"0x7523","chip":"CH340 USB-serial"})")},
      {"4-character vid has no chip",
       R"([{"port": {"address": "a", "properties": {"vid": "1a86"}}}])",
       ports(R"({"address":"a","label":"","vid":"1a86"})")},
      {"unknown vid has no chip",
       R"([{"port": {"address": "a", "properties": {"vid": "0x1234", "pid": ""}}}])",
       ports(R"({"address":"a","label":"","vid":"0x1234"})")},
      {"every chip of the table",
       R"([{"port": {"properties": {"vid": "0x0403"}}}, {"port": {"properties": {"vid": "0x303A"}}},
           {"port": {"properties": {"vid": "0x2a03"}}}])",
       ports(R"({"address":"","label":"","vid":"0x0403","chip":"FTDI USB-serial"},)"
             R"({"address":"","label":"","vid":"0x303a","chip":"ESP32 native USB"},)"
             R"({"address":"","label":"","vid":"0x2a03","chip":"Arduino"})")},
      {"property names match exactly",
       R"([{"port": {"address": "a", "properties": {"VID": "0x2341", "Pid": "0x1"}}}])",
       ports(R"({"address":"a","label":""})")},
      {"first of two boards; a board without name gives no board member",
       R"([{"port": {"address": "a"}, "matching_boards": [{"fqbn": "x:y:z"}, {"name": "N", "fqbn": "p:q:r"}]}])",
       ports(R"({"address":"a","label":"","fqbn":"x:y:z"})")},
      {"record member names in any case",
       R"({"DETECTED_PORTS": [{"Port": {"ADDRESS": "COM4", "Label": "COM4", "PROTOCOL": "serial",
           "Properties": {"vid": "0x2341"}}, "Matching_Boards": [{"NAME": "Mega", "FQBN": "arduino:avr:mega"}]}]})",
       ports(R"({"address":"COM4","label":"COM4","board":"Mega","fqbn":"arduino:avr:mega",)"
             R"("vid":"0x2341","chip":"Arduino"})")},
      {"null members stay empty",
       R"([{"port": {"address": null, "label": "L", "protocol": null, "properties": null},
            "matching_boards": null}])",
       ports(R"({"address":"","label":"L"})")},
      {"null property value is empty",
       R"([{"port": {"address": "a", "properties": {"vid": null, "pid": "0x0043"}}}])",
       ports(R"({"address":"a","label":"","pid":"0x0043"})")},
      {"unknown members of any type are ignored",
       R"({"detected_ports": [{"port": {"address": "a", "hardware_id": 5, "x": [true]}, "extra": {}}],
           "warnings": [1, 2]})",
       ports(R"({"address":"a","label":""})")},
      {"the later of two members counts",
       R"([{"port": {"address": "first", "Address": "second"}}])",
       ports(R"({"address":"second","label":""})")},
      {"text is written HTML-safe",
       R"([{"port": {"address": "<a&b>", "label": "caf\u00e9 \"x\""}}])",
       ports(R"({"address":"\u003ca\u0026b\u003e","label":"café \"x\""})")},
      {"bytes that are not UTF-8 become U+FFFD",
       "[{\"port\": {\"label\": \"a\xff"
       "b\"}}]",
       ports(R"({"address":"","label":"a\ufffdb"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = tw::parsePortsOK(c.output);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(tw::portsJSON(*list), *c.answer);
  }
}

// One wrong type anywhere in a known member, or in a property even if the answer never shows it,
// such as serialNumber, refuses the whole listing and not just that port.
TEST(ParsePorts, WrongTypesFailTheWholeRead) {
  const char* const cases[] = {
      R"({"detected_ports": [{"port": {"address": 5}}]})",
      R"([{"port": {"address": "a", "label": false}}])",
      R"([{"port": {"protocol": ["serial"]}}])",
      R"([{"port": "COM3"}])",
      R"([{"port": {"properties": {"vid": "0x2341", "serialNumber": 7}}}])",
      R"([{"port": {"properties": ["vid"]}}])",
      R"([{"port": {}, "matching_boards": {"name": "Uno"}}])",
      R"([{"port": {}, "matching_boards": [{"name": 1}]}])",
      R"([{"port": {}, "matching_boards": ["Uno"]}])",
      // A wrong type also counts in a member that a later one overrides.
      R"([{"port": {"address": 1, "ADDRESS": "COM3"}}])",
  };
  // The text is the same for every case, so the user is not told which member was wrong.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto list = tw::parsePortsOK(c);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().text(), "unexpected answer from Arduino CLI");
  }
}

// ---- the handler, in-process, for the paths that depend on its deadline ------------------------

// The handler on a data folder with the fake CLI installed, its listings cut short after 400 ms
// unless a test asks for another limit.
class PortsHandler : public ::testing::Test {
 protected:
  // Installs the fake CLI in the temporary folder, which therefore has to be declared before
  // fake_; the toolchain, built from both and the console, comes last.
  PortsHandler() : fake_(twtest::installFakeCli(data_.path())) {}

  // Calls the handler directly, without a socket. Both request context and time limit can end a
  // listing, and each test sets the one it is about. The status is 200 for failures too, so only
  // the body tells them apart.
  std::string get(const Context::Ptr& requestCtx = Context::background(),
                  std::chrono::milliseconds timeout = 400ms) {
    twtest::RecordingWriter w;
    tw::http::Request r;
    r.method = "GET";
    r.path = "/ports";
    r.ctx = requestCtx;
    tw::PortsHandler(toolchain_, console_.console(), {timeout})(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
    return w.body;
  }

  twtest::TempDir data_;
  twtest::FakeCli fake_;
  twtest::TestConsole console_;
  tw::Toolchain toolchain_{
      twtest::layoutIn(data_.path(), fake_.exe), console_.console(), tw::platform::realEnv(), {}};
};

TEST_F(PortsHandler, TheProductDeadlineIs90Seconds) {
  // Looks at the default only, since the other tests pass a limit of their own and would not
  // notice a change.
  EXPECT_EQ(tw::PortsHandler::Options{}.timeout, 90s);
}

TEST_F(PortsHandler, DeadlineDuringTheFirstAttemptFailsTheSecondAtOnce) {
  // The rule has no "try", so it would hold for a second call as well; the log below shows that
  // there was none.
  twtest::writeScenario(fake_.scenario, "rule board list\n  hang\n");
  auto started = std::chrono::steady_clock::now();
  // The hanging child uses up the 400 ms that both attempts share. The second finds the time
  // already over, so the error is the context's and not an exit status.
  EXPECT_EQ(get(),
            "{\"error\":\"Could not list the USB ports: context deadline exceeded\","
            "\"ok\":false}\n");
  // A loose bound: it only has to show that the hang was cut short, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The second attempt started nothing.
  EXPECT_EQ(twtest::readCallLog(fake_.log).size(), 1u);
}

TEST_F(PortsHandler, DeadlineDuringTheSecondAttemptReportsTheKilledChild) {
  // The first call fails at once with status 2 and leaves nearly all the time to the second, which
  // hangs until the deadline stops it.
  twtest::writeScenario(fake_.scenario,
                        "rule board list\ntry 1\n  exit 2\nrule board list\n  hang\n");
  // The status is 1 and not 2, so the answer reports the last attempt, whose child was stopped,
  // and not the first one's own exit.
  EXPECT_EQ(get(), "{\"error\":\"Could not list the USB ports: exit status 1\",\"ok\":false}\n");
  EXPECT_EQ(twtest::readCallLog(fake_.log).size(), 2u);
  // The console gets one line for the whole listing, not one for each attempt.
  EXPECT_EQ(console_.text(), "  x Could not list the USB ports: exit status 1\n");
}

TEST_F(PortsHandler, RequestEndingStopsTheListing) {
  // The fake hangs and the limit is 90 s, so only the cancelled request can end this listing in
  // good time.
  twtest::writeScenario(fake_.scenario, "rule board list\n  hang\n");
  auto request = Context::withCancel(Context::background());
  // Ends the request once the listing runs (the fake has logged its call), not at a guessed time.
  std::thread([request, log = fake_.log] {
    // Bounds the wait: if the fake never logs a call, the request is cancelled after 10 s all the
    // same and the listing still ends.
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (twtest::readCallLog(log).empty() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(5ms);
    request->cancel();
  }).detach();
  EXPECT_EQ(get(request, 90s),
            "{\"error\":\"Could not list the USB ports: context canceled\",\"ok\":false}\n");
}

// A start can fail by an exception or by a returned error. Either way the client must get the
// usual JSON answer, with the cause in it, and the console its line.
TEST_F(PortsHandler, AChildThatCannotStartStillGetsTheFailureAnswer) {
  // Starting a child can need a thread (the output pumps on Windows) or memory, and the
  // system may have no descriptor or process left for it.
  struct Case {
    const char* name;
    // Called by FailingStart in place of the real start, for every attempt the handler makes.
    std::function<tw::Result<tw::platform::ChildProcess>()> start;  // what the start does
    std::string error;
  } cases[] = {
      {"no thread",
       []() -> tw::Result<tw::platform::ChildProcess> {
         // The text of a system_error is the given words, a colon and the system's message for the
         // code, which makes the full sentence expected below.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "could not start a thread");
       },
       "could not start a thread: Resource temporarily unavailable"},
      {"no memory", []() -> tw::Result<tw::platform::ChildProcess> { throw std::bad_alloc(); },
       "out of memory"},
      {"no descriptor",
       []() -> tw::Result<tw::platform::ChildProcess> {
         return tw::Error(tw::ErrorKind::noResources, "too many open files");
       },
       "too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only startChild is replaced; the rest of the environment stays real, so the toolchain gets
    // as far as starting the child.
    struct FailingStart : tw::platform::EnvWrapper {
      explicit FailingStart(const Case& c) : EnvWrapper(tw::platform::realEnv()), c_(c) {}
      tw::Result<tw::platform::ChildProcess> startChild(const std::string&,
                                                        const std::vector<std::string>&,
                                                        tw::platform::Output) override {
        return c_.start();
      }
      // A reference is enough, as the case lives in the array that the loop runs over and outlasts
      // env.
      const Case& c_;
    } env(c);
    tw::Toolchain failing(twtest::layoutIn(data_.path(), fake_.exe), console_.console(), env, {});
    twtest::RecordingWriter w;
    tw::http::Request r;
    r.method = "GET";
    r.path = "/ports";
    r.ctx = Context::background();
    // An exception that gets out of the handler becomes a plain failure here, and the remaining
    // cases still run.
    try {
      tw::PortsHandler(failing, console_.console(), {400ms})(w, r);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the listing let out " << e.what();
    }
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body,
              "{\"error\":\"Could not list the USB ports: " + c.error + "\",\"ok\":false}\n");
    // Compares the end only, because the fixture's console is shared by the cases and still holds
    // the lines of the earlier ones.
    EXPECT_TRUE(console_.text().ends_with("  x Could not list the USB ports: " + c.error + "\n"))
        << console_.text();
  }
}

TEST_F(PortsHandler, ListsThroughTheCLIWithItsConfiguration) {
  // The fake also writes a warning to its error output, which must spoil neither the JSON that is
  // parsed nor the console.
  twtest::writeScenario(fake_.scenario,
                        "rule board list\n  err some warning\n  out {\"detected_ports\": "
                        "[{\"port\": {\"address\": \"/dev/ttyUSB0\", \"label\": \"x\"}}]}\n");
  EXPECT_EQ(get(), ports(R"({"address":"/dev/ttyUSB0","label":"x"})") + "\n");
  auto calls = twtest::readCallLog(fake_.log);
  // One call shows that a listing that works is not tried again, and the ASSERT keeps calls[0]
  // from being read in an empty log.
  ASSERT_EQ(calls.size(), 1u);
  // The arguments are compared whole and in order, with the configuration file taken from the data
  // folder.
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"--config-file", (data_ / "arduino-cli.yaml").string(),
                                      "board", "list", "--format", "json"}));
  EXPECT_EQ(console_.text(), "") << "a listing that works prints nothing";
}

}  // namespace
