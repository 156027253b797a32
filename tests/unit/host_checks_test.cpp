// The host checks and the port-holder finder on fixture trees laid out as /proc, /sys, /dev,
// /etc and the udev rules folders are.
#include "doctor/host_checks.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "doctor/designer_log.h"
#include "doctor/port_holder.h"
#include "platform/env.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_console.h"

namespace {

// How many times part stands in text, without overlaps.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Stepping by the size of part skips the text just matched, so "aa" is found once in "aaa". part
  // must not be empty, or the loop would not end.
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

namespace fs = std::filesystem;
using tw::doctor::Check;
using tw::doctor::SystemRoots;

// A pseudo-terminal whose slave side stands for a serial port's device.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
  }
  // Both ends stay open as long as the object lives: the path goes away once the master is closed,
  // and the tests look the device up by that path.
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
};

// gtest builds a new Fixture for each test, so a test starts with an empty process table and adds
// what it needs through process and usbDevice. The aliases below give the suites their own names.
class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    roots.proc = (dir / "proc").string();
    roots.sys = (dir / "sys").string();
    roots.dev = (dir / "dev").string();
    roots.etc = (dir / "etc").string();
    roots.udevRules = {(dir / "etc-rules").string(), (dir / "lib-rules").string()};
    roots.selfPid = 100;
    // sys and the two rules folders are not created here, so a check has to cope with their
    // absence; usbDevice creates the sys tree when it is called.
    for (const auto& d : {roots.proc, roots.dev, roots.etc}) fs::create_directories(d);
  }

  // A process of the fixture's table with its name, parent and open files (links to targets).
  void process(long pid, const std::string& name, long parent,
               const std::vector<std::string>& openFiles) {
    const fs::path folder = fs::path(roots.proc) / std::to_string(pid);
    fs::create_directories(folder / "fd");
    twtest::writeFile(folder / "comm", name + "\n");
    // Laid out as the kernel's stat line, with the parent's pid as the fourth field, which ties a
    // process to its ancestors: process 150 with parent 120 becomes "150 (avrdude) S 120 1 1 0 -1
    // 4194560".
    twtest::writeFile(folder / "stat", std::to_string(pid) + " (" + name + ") S " +
                                           std::to_string(parent) + " 1 1 0 -1 4194560");
    int fd = 0;
    // Links are numbered from 0 in the order given. Their targets are real devices outside the
    // fixture's tree, so following a link reaches a device number that can be compared.
    for (const std::string& target : openFiles)
      fs::create_symlink(target, folder / "fd" / std::to_string(fd++));
  }

  // A USB device folder of /sys/bus/usb/devices; tty is the entry its first interface holds
  // ("ttyUSB0", "tty"), none when empty.
  void usbDevice(const std::string& name, const std::string& vid, const std::string& pid,
                 const std::string& tty) {
    const fs::path folder = fs::path(roots.sys) / "bus/usb/devices" / name;
    fs::create_directories(folder / (name + ":1.0"));
    twtest::writeFile(folder / "idVendor", vid + "\n");
    twtest::writeFile(folder / "idProduct", pid + "\n");
    if (!tty.empty()) fs::create_directories(folder / (name + ":1.0") / tty);
  }

  twtest::TempDir dir;
  SystemRoots roots;
};

using PortHolderTest = Fixture;

// Two outsiders have the port open, 4242 and 9000, and the lower pid is expected. bash has a
// different pseudo-terminal open, so being a terminal is not enough: the device number has to
// agree.
TEST_F(PortHolderTest, FindsTheOtherProcessByDeviceNumber) {
  Pty port, other;
  process(100, "tarnwick", 1, {port.path});   // the program itself
  process(150, "avrdude", 120, {port.path});  // its grandchild, through 120
  // It does not have the port open itself, but it is the link in the chain from 150 over 120 to
  // 100. Without it avrdude would count as an outsider with a lower pid than 4242.
  process(120, "arduino-cli", 100, {"/dev/null"});
  process(300, "bash", 1, {other.path, "/dev/null"});
  process(4242, "screen", 1, {"/dev/null", port.path});
  process(9000, "minicom", 1, {port.path});
  // A link to the port, as /dev/serial/by-id names one, is the same device.
  const fs::path byId = dir / "by-id-usb-1a86_USB_Serial-if00-port0";
  fs::create_symlink(port.path, byId);

  for (const std::string& name : {port.path, byId.string()}) {
    SCOPED_TRACE(name);
    auto holder = tw::doctor::findPortHolder(roots, name);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, 4242);
    EXPECT_EQ(holder->name, "screen");
  }
  EXPECT_FALSE(tw::doctor::findPortHolder(roots, (dir / "no-such-port").string()));
}

TEST_F(PortHolderTest, TheProgramAndItsDescendantsAreNoHolders) {
  Pty port;
  process(100, "tarnwick", 1, {port.path});
  process(101, "arduino-cli", 100, {port.path});
  process(102, "avrdude", 101, {port.path});
  EXPECT_FALSE(tw::doctor::findPortHolder(roots, port.path));

  const auto checks = tw::doctor::portsInUseChecks(roots, {port.path});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].text, "No other program holds a board's port.");

  process(700, "cura", 1, {port.path});
  // The first path names no device; it neither stops the search nor adds a check, so one result is
  // left for the held port.
  const auto held = tw::doctor::portsInUseChecks(roots, {"/dev/ttyTWnone", port.path});
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, "ports-in-use");
  EXPECT_EQ(held[0].state, "problem");
  EXPECT_EQ(held[0].text,
            port.path + " is in use by cura (process 700): close it before uploading.");
}

using SerialAccessTest = Fixture;

// The fixture's dev folder stays empty here, so the answer rests on the dialout entry of the group
// file, the groups of the session and whether the user is root.
TEST_F(SerialAccessTest, GroupsOfTheUserAndOfTheDevices) {
  const std::string notIn =
      "You are not in the dialout group, so uploads will fail. Run sudo usermod -aG dialout "
      "$USER, then log out and back in.";
  const std::string later =
      "You were added to the dialout group after this session began. Log out and back in.";
  const std::string ok = "You may use serial ports.";
  struct Case {
    const char* what;
    std::string groupFile;
    tw::doctor::Identity me;
    std::string state, text;
  };
  // An Identity is given as user number, name and the session's group numbers. In the third case
  // the file lists alice in group 20 but her session holds 1000 and 100, so a new login is enough;
  // in the last two no dialout entry names her.
  const std::vector<Case> cases = {
      {"root", "dialout:x:20:\n", {0, "root", {0}}, "ok", ok},
      {"in dialout", "dialout:x:20:alice\n", {1000, "alice", {1000, 20}}, "ok", ok},
      {"listed, not in the session",
       "users:x:100:\ndialout:x:20:bob,alice\n",
       {1000, "alice", {1000, 100}},
       "problem",
       later},
      {"not listed", "dialout:x:20:bob\n", {1000, "alice", {1000}}, "problem", notIn},
      {"no dialout group", "users:x:100:alice\n", {1000, "alice", {1000, 100}}, "problem", notIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twtest::writeFile(fs::path(roots.etc) / "group", c.groupFile);
    const Check got = tw::doctor::serialAccessCheck(roots, c.me);
    EXPECT_EQ(got.id, "serial-access");
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST_F(SerialAccessTest, ThePresentDevicesGroupCountsNotDialout) {
  Pty port;
  struct stat st {};
  ASSERT_EQ(::stat(port.path.c_str(), &st), 0);
  // Which group owns a pseudo-terminal depends on the system, so it is read from the device and
  // written into the group file as the entry serial.
  const unsigned owner = st.st_gid;
  fs::create_symlink(port.path, fs::path(roots.dev) / "ttyACM0");
  // A device that is no serial port lies beside ttyACM0; its owner must not be taken for the group
  // to check.
  fs::create_symlink("/dev/null", fs::path(roots.dev) / "null");
  twtest::writeFile(fs::path(roots.etc) / "group",
                    "dialout:x:20:alice\nserial:x:" + std::to_string(owner) + ":carol\n");
  // In dialout but not in the group that owns the device that is there.
  EXPECT_EQ(tw::doctor::serialAccessCheck(roots, {1000, "alice", {1000, 20}}).state, "problem");
  EXPECT_EQ(tw::doctor::serialAccessCheck(roots, {1000, "alice", {1000, owner}}).state, "ok");
  EXPECT_EQ(tw::doctor::serialAccessCheck(roots, {1001, "carol", {1001}}).text,
            "You were added to the dialout group after this session began. Log out and back in.");
}

using BrlttyTest = Fixture;

TEST_F(BrlttyTest, ARunningServiceOrRulesThatTakeASerialChip) {
  const std::string problem =
      "The braille service brltty takes CH340 and CP210x boards away. If you use no braille "
      "display, remove it: sudo apt remove brltty.";
  struct Case {
    const char* what;
    std::string file, rules;
    bool running;
    bool found;
  };
  // File name and content both count. 1a86/7523 and 10c4/ea60 are ids of serial chips, written as
  // one string or as two attributes; 1c71/c005 is not one. The last two cases hold a serial chip's
  // id yet are not found: one rule is commented out, the other file has no brltty in its name. In
  // the product form a comment precedes the rule, so a comment discards its own line and not the
  // file.
  const std::vector<Case> cases = {
      {"nothing", "", "", false, false},
      {"running", "", "", true, true},
      {"product form", "85-brltty.rules",
       "# Baum\nENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", "
       "GOTO=\"brltty_usb_run\"\n",
       false, true},
      {"attribute form", "90-brltty-device.rules",
       "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"10c4\", ATTRS{idProduct}==\"ea60\", "
       "ENV{BRLTTY_BRAILLE_DRIVER}=\"sk\"\n",
       false, true},
      {"braille displays only", "85-brltty.rules",
       "ENV{PRODUCT}==\"1c71/c005/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bn\"\n", false, false},
      {"commented out", "85-brltty.rules", "# ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"x\"\n", false,
       false},
      {"another package's rules", "60-serial.rules", "ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"x\"\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the process table and rules folder are emptied first;
    // otherwise the brltty process of the second case would make later ones report a problem.
    fs::remove_all(roots.proc);
    fs::remove_all(roots.udevRules[1]);
    fs::create_directories(roots.udevRules[1]);
    process(50, "systemd", 1, {});
    if (c.running) process(60, "brltty", 1, {});
    if (!c.file.empty()) twtest::writeFile(fs::path(roots.udevRules[1]) / c.file, c.rules);
    const Check got = tw::doctor::brlttyCheck(roots);
    EXPECT_EQ(got.id, "brltty");
    EXPECT_EQ(got.state, c.found ? "problem" : "ok");
    EXPECT_EQ(got.text, c.found ? problem : "No braille service takes USB serial boards.");
  }
}

using UsbSerialTest = Fixture;

// A device is reported when its chip is known and it has no port, which leaves 1-2 and 1-4. 1-1
// and 1-3 show the two places a port's entry can stand, and 303A in capitals must match as well.
TEST_F(UsbSerialTest, KnownChipsWithoutAPort) {
  usbDevice("1-1", "1a86", "7523", "ttyUSB0");  // CH340 with its port
  usbDevice("1-2", "1a86", "7523", "");         // CH340 without
  usbDevice("1-3", "2341", "0043", "tty");      // Uno, CDC ACM port under tty/
  usbDevice("1-4", "303A", "1001", "");         // ESP32-S3 without
  usbDevice("1-5", "046d", "c52b", "");         // a mouse
  // The bus listing also holds the interfaces; they are no devices of their own.
  fs::create_directories(fs::path(roots.sys) / "bus/usb/devices/1-2:1.0");

  const auto checks = tw::doctor::usbSerialChecks(roots);
  // Two checks, with 1-2 before 1-4: the extra interface entry, which has no id files, must not
  // add a third.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].id, "usb-serial");
  EXPECT_EQ(checks[0].state, "problem");
  EXPECT_EQ(checks[0].text,
            "A CH340 USB serial chip is plugged in but has no port: its driver is missing or "
            "another service took it.");
  EXPECT_EQ(checks[1].text,
            "A ESP32 USB serial chip is plugged in but has no port: its driver is missing or "
            "another service took it.");
}

TEST_F(UsbSerialTest, NoDevicesOrEveryOneWithAPort) {
  const std::string ok = "Every USB serial chip that is plugged in has a port.";
  // A failing ASSERT returns without a value, which a lambda returning a Check cannot do, so
  // EXPECT is used and an empty result becomes a blank Check instead of reading checks[0].
  auto only = [&] {
    auto checks = tw::doctor::usbSerialChecks(roots);
    EXPECT_EQ(checks.size(), 1u);
    return checks.empty() ? Check{} : checks[0];
  };
  // No /sys/bus/usb/devices at all, as in a container.
  EXPECT_EQ(only().state, "ok");
  EXPECT_EQ(only().text, ok);
  usbDevice("3-1", "10c4", "ea60", "ttyUSB0");
  usbDevice("3-2", "0403", "6015", "ttyUSB1");
  EXPECT_EQ(only().state, "ok");
}

// Vendor and product decide together: 1a86 is a CH340 with 7523 and a CH9102 with 55d4, but with
// 5523 it is unknown and gives a null pointer.
TEST(KnownChips, IdsInEitherCase) {
  struct Case {
    const char *vid, *pid, *name;
  };
  for (const Case& c : {Case{"1A86", "7523", "CH340"}, Case{"1a86", "55d4", "CH9102"},
                        Case{"10c4", "EA60", "CP210x"}, Case{"0403", "6010", "FTDI"},
                        Case{"2341", "8036", "Arduino"}, Case{"303a", "0002", "ESP32"}}) {
    const auto* chip = tw::doctor::knownChip(c.vid, c.pid);
    ASSERT_NE(chip, nullptr) << c.vid << ":" << c.pid;
    EXPECT_EQ(chip->name, c.name);
  }
  EXPECT_EQ(tw::doctor::knownChip("1a86", "5523"), nullptr);
  EXPECT_EQ(tw::doctor::knownChip("0403", "6002"), nullptr);
}

// Ages are rounded down: 7900 ms is 7 s and 3599 s is 59 min. Seconds last up to and including 120
// s, and 121 s is already 2 min, so "1 min ago" does not occur.
TEST(DesignerCheck, SecondsThenMinutes) {
  using namespace std::chrono_literals;
  const std::string never = tw::doctor::designerCheck(std::nullopt).text;
  EXPECT_EQ(tw::doctor::designerCheck(std::nullopt).state, "info");
  EXPECT_TRUE(never.starts_with("The Quorvale designer has not reached Tarnwick since it started."))
      << never;
  struct Case {
    std::chrono::milliseconds since;
    const char* text;
  };
  for (const Case& c : {Case{0ms, "0 s ago"}, Case{7900ms, "7 s ago"}, Case{120s, "120 s ago"},
                        Case{121s, "2 min ago"}, Case{3599s, "59 min ago"}}) {
    const Check got = tw::doctor::designerCheck(c.since);
    EXPECT_EQ(got.state, "ok");
    EXPECT_EQ(got.text, std::string("The Quorvale designer reached Tarnwick ") + c.text + ".");
  }
}

TEST(ChecksJSON, IdStateAndTextInOrder) {
  const std::string out = tw::doctor::checksJSON(
      {{"brltty", "ok", "fine"}, {"ports-in-use", "problem", "<b>\"x\"</b>"}});
  const boost::json::value v = boost::json::parse(out);
  // ok is true although one check is a problem: it does not sum up their states.
  EXPECT_EQ(v.at("ok"), true);
  const auto& checks = v.at("checks").as_array();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].at("id"), "ports-in-use");
  EXPECT_EQ(checks[1].at("state"), "problem");
  EXPECT_EQ(checks[1].at("text"), "<b>\"x\"</b>");
  // The parser gave back "<b>" above, so the escape has to be one of JSON's own; an HTML entity
  // would have changed the text.
  EXPECT_EQ(out.find('<'), std::string::npos);  // markup characters are escaped
}

TEST(DesignerLog, OneLinePerOriginAndAtMostTwentyRefusals) {
  using namespace std::chrono_literals;
  twtest::FakeClock clock;
  auto& now = clock.time;
  now = std::chrono::steady_clock::time_point{} + 1h;
  twtest::TestConsole console;
  tw::doctor::DesignerLog log(console.console(), clock);
  EXPECT_FALSE(log.sinceDesigner());

  log.designerPassed("https://designer.quorvale.com");
  now += 30s;
  log.designerPassed("https://designer.quorvale.com");
  now += 5s;
  // Counted from the second pass; counting from the first would give 35 s.
  EXPECT_EQ(log.sinceDesigner(), 5s);
  log.designerPassed("https://preview.quorvale.com");
  EXPECT_EQ(log.sinceDesigner(), 0s);

  // 50 refusals from 25 origins: the first round uses up the limit with site0 to site19, and the
  // second adds no line, as its origins are either printed already or past the limit.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 25; ++i)
      log.foreignRefused("https://site" + std::to_string(i) + ".example");

  const std::string text = console.text();
  auto count = [&](const std::string& part) { return occurrences(text, part); };
  EXPECT_EQ(count("  Designer connected: https://designer.quorvale.com\n"), 1u);
  EXPECT_EQ(count("  Designer connected: https://preview.quorvale.com\n"), 1u);
  EXPECT_EQ(count("  Refused a page from "), 20u);
  EXPECT_EQ(
      count("  Refused a page from https://site0.example: only the Quorvale designer and this "
            "test page may use Tarnwick.\n"),
      1u);
  EXPECT_EQ(count("https://site19.example"), 1u);
  EXPECT_EQ(count("https://site20.example"), 0u);
}

TEST(DesignerLog, AnOriginIsCutToAHundredCharactersAndMadeSafe) {
  twtest::TestConsole console;
  tw::doctor::DesignerLog log(console.console(), tw::platform::realEnv());
  // 8 + 90 ASCII characters, then two-, three- and four-byte ones: the 100th character is the
  // three-byte one.
  const std::string kept = "https://" + std::string(90, 'a') + "\xc3\xa9" + "\xe2\x82\xac";
  // kept is 98 + 1 + 1 = 100 characters but 98 + 2 + 3 = 103 bytes, so a cut at 100 bytes would
  // lose the three-byte one. The four-byte character is the 101st and is dropped with the tail.
  const std::string longOrigin = kept + "\xf0\x9f\x98\x80" + "tail";
  log.foreignRefused(longOrigin);
  // Escape, carriage return and line feed each become a question mark, while "[2J" is printable
  // and stays. Left in, they could clear the terminal or break the line.
  log.foreignRefused("https://x.example\x1b[2J\r\n");
  const std::string text = console.text();
  EXPECT_NE(text.find("from " + kept + ": only"), std::string::npos) << text;
  EXPECT_EQ(text.find("tail"), std::string::npos);
  EXPECT_NE(text.find("from https://x.example?[2J??: only"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(tw::doctor::shownOrigin(longOrigin), kept);
  // Bytes that are not UTF-8 count one each.
  EXPECT_EQ(tw::doctor::shownOrigin(std::string(150, '\xff')).size(), 100u);
  EXPECT_EQ(tw::doctor::shownOrigin("https://short.example"), "https://short.example");
}

}  // namespace

namespace {

TEST(DesignerLog, ManyThreadsAtOnceStillOneLineEachAndTwentyRefusals) {
  twtest::TestConsole console;
  tw::doctor::DesignerLog log(console.console(), tw::platform::realEnv());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        log.designerPassed(i % 2 ? "https://designer.quorvale.com"
                                 : "https://preview.quorvale.com");
        // (i * 8 + t) % 40 equals 8 * (i % 5) + t, so a thread goes through 5 origins of its own,
        // ten times each. The eight threads make 40 origins, twice the limit, and so compete for
        // the 20 lines.
        log.foreignRefused("https://site" + std::to_string((i * 8 + t) % 40) + ".example");
        (void)log.sinceDesigner();
      }
    });
  for (auto& th : threads) th.join();
  const std::string text = console.text();
  auto count = [&](const std::string& part) { return occurrences(text, part); };
  EXPECT_EQ(count("  Designer connected: "), 2u);
  EXPECT_EQ(count("  Refused a page from "), 20u);
  ASSERT_TRUE(log.sinceDesigner());
}

}  // namespace

namespace {

using PortHoldersTest = Fixture;

// The result has one entry per path, in the order asked, and an empty one where no process has the
// device open. second is open in 200 and 400, and the lower pid is expected, as for a single port.
TEST_F(PortHoldersTest, SeveralPortsInOnePass) {
  Pty first, second, free;
  process(200, "screen", 1, {second.path});
  process(300, "minicom", 1, {"/dev/null", first.path});
  process(400, "picocom", 1, {second.path});
  const auto holders =
      tw::doctor::findPortHolders(roots, {first.path, free.path, second.path, "/dev/null"});
  ASSERT_EQ(holders.size(), 4u);
  ASSERT_TRUE(holders[0]);
  EXPECT_EQ(holders[0]->name, "minicom");
  EXPECT_FALSE(holders[1]);
  ASSERT_TRUE(holders[2]);
  EXPECT_EQ(holders[2]->pid, 200);
  // /dev/null is a character device too, and the fixture's processes have it open.
  ASSERT_TRUE(holders[3]);
  EXPECT_EQ(holders[3]->pid, 300);
}

}  // namespace
