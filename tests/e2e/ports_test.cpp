// GET /ports against the real binary: the fake Arduino CLI in bin/, or none so that the first
// request installs it from the local HTTPS download server. The paths that need the 90 s deadline
// to run out are tested in-process (tests/unit/ports_test.cpp), with the deadline shortened.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/archives.h"
#include "support/download_server.h"
#include "support/fake_cli.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::AppProcess;

namespace {

constexpr int kPort = twtest::kServicePort;

// A board list shaped like the real CLI's.
const std::string kBoardList =
    R"({"detected_ports": [{"matching_boards": [{"name": "Arduino Uno", "fqbn": "arduino:avr:uno"}], )"
    R"("port": {"address": "/dev/ttyACM0", "label": "/dev/ttyACM0", "protocol": "serial", )"
    R"js("protocol_label": "Serial Port (USB)", "properties": {"pid": "0x0043", "vid": "0x2341"}}}, )js"
    R"({"port": {"address": "/dev/ttyUSB0", "label": "/dev/ttyUSB0", "protocol": "serial", )"
    R"("properties": {"pid": "0xEA60", "vid": "0x10C4"}}}]})";
const std::string kBoardListAnswer =
    R"({"ok":true,"ports":[{"address":"/dev/ttyACM0","label":"/dev/ttyACM0","board":"Arduino Uno",)"
    R"("fqbn":"arduino:avr:uno","vid":"0x2341","pid":"0x0043","chip":"Arduino"},)"
    R"({"address":"/dev/ttyUSB0","label":"/dev/ttyUSB0","vid":"0x10c4","pid":"0xea60",)"
    R"("chip":"CP210x USB-serial"}]})"
    "\n";

AppProcess startServing(const std::string& dataDir, AppProcess::Env env = {}) {
  AppProcess app = AppProcess::tarnwick(dataDir, std::move(env));
  EXPECT_TRUE(app.waitForOutput("  Files are kept in: " + dataDir + "\n")) << app.output();
  EXPECT_TRUE(twtest::waitForPort(kPort)) << app.output();
  return app;
}

// Downloads from the local server, trusting the test CA, with no proxy a machine may have set.
AppProcess::Env downloadEnv(const twtest::DownloadServer& server) {
  return {{"TARNWICK_CLI_HOST", server.host()}, {"SSL_CERT_FILE", twtest::testCA().caFile.string()},
          {"https_proxy", std::nullopt},        {"HTTPS_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},          {"ALL_PROXY", std::nullopt}};
}

twtest::HttpResponse getPorts() { return twtest::httpRequest(kPort, "GET", "/ports"); }

void expectJSON(const twtest::HttpResponse& r, const std::string& body) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, body);
}

std::string failure(const std::string& error) {
  return "{\"error\":\"" + error + "\",\"ok\":false}\n";
}

// Board-list scenarios for the installed fake, and the answer each gives.
TEST(Ports, AnswersFromTheInstalledCLI) {
  twtest::TempDir dir;
  const fs::path data = dir / "data";
  twtest::FakeCli fake = twtest::installFakeCli(data);
  AppProcess app = startServing(data.string());

  struct Case {
    const char* name;
    std::string scenario;
    std::string body;
    std::size_t calls;
  } cases[] = {
      {"ports of a real-looking list",
       "rule board list\n  err a warning on stderr\n  out " + kBoardList + "\n", kBoardListAnswer,
       1},
      {"nothing attached", "rule board list\n  out {}\n", "{\"ok\":true,\"ports\":[]}\n", 1},
      {"a failed first attempt is retried at once",
       "rule board list\ntry 1\n  exit 3\nrule board list\n  out []\n",
       "{\"ok\":true,\"ports\":[]}\n", 2},
      {"exit status 1 twice", "rule board list\n  exit 1\n",
       failure("Could not list the USB ports: exit status 1"), 2},
      {"the last attempt's error counts",
       "rule board list\ntry 1\n  out { }\nrule board list\n  exit 7\n",
       failure("Could not list the USB ports: exit status 7"), 2},
      {"unreadable answer twice", "rule board list\n  out { }\n",
       failure("Could not list the USB ports: unexpected answer from Arduino CLI"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fake.log);
    fs::remove(fs::path(fake.log.string() + ".count"));
    twtest::writeScenario(fake.scenario, c.scenario);
    expectJSON(getPorts(), c.body);
    auto calls = twtest::readCallLog(fake.log);
    ASSERT_EQ(calls.size(), c.calls);
    for (const auto& call : calls)
      EXPECT_EQ(call,
                (std::vector<std::string>{"--config-file", (data / "arduino-cli.yaml").string(),
                                          "board", "list", "--format", "json"}));
  }
}

// Standard error is never shown, and the board list is small: a flood on either stream leaves
// the program's memory near where it was.
TEST(Ports, AFloodOnEitherStreamKeepsMemoryBoundedAndGetsItsAnswer) {
  twtest::TempDir dir;
  const fs::path data = dir / "data";
  twtest::FakeCli fake = twtest::installFakeCli(data);
  AppProcess app = startServing(data.string());
  const long before = twtest::procStatusKiB(app.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  struct Case {
    const char* name;
    std::string scenario;  // about 100 MB of lines on one stream
    std::string body;
  } cases[] = {
      {"stderr floods, then the list comes",
       "rule board list\n  flood 5000000 err\n  out " + kBoardList + "\n", kBoardListAnswer},
      {"stdout floods", "rule board list\n  flood 5000000\n",
       failure("Could not list the USB ports: arduino-cli wrote more than 4 MiB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twtest::writeScenario(fake.scenario, c.scenario);
    expectJSON(getPorts(), c.body);
    if (twtest::kMemoryFiguresMeaningful) {
      EXPECT_LT(twtest::procStatusKiB(app.pid(), "VmHWM") - before, 24 * 1024)
          << "high-water mark grew from " << before << " KiB";
    }
  }
}

TEST(Ports, CLIThatCannotStartIsReportedWithTheStartError) {
  twtest::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "bin");
  // Present, so it counts as installed, but not a program.
  twtest::writeFile(data / "bin" / "arduino-cli", "not a program");
  AppProcess app = startServing(data.string());
  const std::string cli = (data / "bin" / "arduino-cli").string();
  expectJSON(getPorts(), failure("Could not list the USB ports: could not start " + cli +
                                 ": Permission denied"));
}

TEST(Ports, FirstRequestInstallsTheCLIThenListsThroughIt) {
  twtest::TempDir dir;
  const fs::path data = dir / "data";
  twtest::DownloadServer server;
  twtest::writeTarGz(
      server.files() / "cli.tar.gz",
      {twtest::fileEntry("arduino-cli_1.1.1/arduino-cli", twtest::readFile(TW_FAKE_CLI))});
  server.setRoutes("{\"" + twtest::linuxAssetPath() + "\": {\"file\": \"" +
                   (server.files() / "cli.tar.gz").string() + "\"}}");
  // The scenario waits beside the place where the CLI will be installed.
  twtest::writeScenario(data / "bin" / "arduino-cli.scenario",
                        "rule board list\n  out " + kBoardList + "\n");
  AppProcess app = startServing(data.string(), downloadEnv(server));

  expectJSON(getPorts(), kBoardListAnswer);
  EXPECT_TRUE(app.waitForOutput("  Downloading Arduino CLI from https://" + server.host() +
                                "/arduino-cli/arduino-cli_latest_Linux_64bit.tar.gz\n"))
      << app.output();
  EXPECT_TRUE(fs::exists(data / "bin" / "arduino-cli"));
  EXPECT_FALSE(fs::exists(data / "bin" / "cli-download"));

  // Installed once: the next request only lists.
  expectJSON(getPorts(), kBoardListAnswer);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(twtest::readCallLog(data / "bin" / "arduino-cli.log").size(), 2u);
}

// The names in bin other than the fake's own scenario, log and call counters.
std::set<std::string> binEntries(const fs::path& bin) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bin, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("arduino-cli.scenario", 0) != 0 && name.rfind("arduino-cli.log", 0) != 0)
      out.insert(name);
  }
  return out;
}

// Whether the file is head followed by zeros only, size bytes in all.
bool isHeadThenZeros(const fs::path& file, const std::string& head, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(file, ec) != size || ec) return false;
  std::ifstream in(file, std::ios::binary);
  std::string got(head.size(), '\0');
  if (!in.read(got.data(), static_cast<std::streamsize>(got.size())) || got != head) return false;
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    if (std::any_of(buf.begin(), buf.begin() + in.gcount(), [](char c) { return c != 0; }))
      return false;
  }
  return true;
}

TEST(Ports, AKillWhileTheCLIIsUnpackedLeavesNoCLIAndTheNextRequestInstallsItWhole) {
  twtest::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path bin = data / "bin";
  twtest::DownloadServer server;
  // The fake CLI followed by 256 MiB of zeros: still a program that runs, small to download, and
  // long enough to unpack that a kill lands in the middle of it.
  const std::string cli = twtest::readFile(TW_FAKE_CLI);
  const std::uint64_t whole = cli.size() + (std::uint64_t{256} << 20);
  twtest::ArchiveEntry entry = twtest::fileEntry("arduino-cli_1.1.1/arduino-cli", cli);
  entry.zeroPadding = whole - cli.size();
  twtest::writeTarGz(server.files() / "cli.tar.gz", {entry}, 9);
  server.setRoutes("{\"" + twtest::linuxAssetPath() + "\": {\"file\": \"" +
                   (server.files() / "cli.tar.gz").string() + "\"}}");
  twtest::writeScenario(bin / "arduino-cli.scenario",
                        "rule board list\n  out " + kBoardList + "\n");

  {
    AppProcess app = startServing(data.string(), downloadEnv(server));
    // The first listing installs the CLI; the program is killed once part of the executable is
    // on disk, whatever name it is written under.
    std::thread request([] { (void)getPorts(); });
    bool killed = false;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !killed && std::chrono::steady_clock::now() < until;) {
      for (const std::string& name : binEntries(bin)) {
        std::error_code ec;
        std::uint64_t size = fs::file_size(bin / name, ec);
        if (name != "cli-download" && !ec && size > 0 && size < whole) {
          app.signal(SIGKILL);
          killed = true;
          break;
        }
      }
    }
    EXPECT_EQ(app.waitExit(10s), 128 + SIGKILL);
    request.join();
    ASSERT_TRUE(killed) << "no partly unpacked executable was seen";
  }

  AppProcess app = startServing(data.string(), downloadEnv(server));
  // The start cleared what the cut-short install left, and no CLI counts as installed.
  EXPECT_EQ(binEntries(bin), std::set<std::string>{});
  EXPECT_NE(twtest::httpRequest(kPort, "GET", "/status").body.find("\"cli\":false"),
            std::string::npos);
  // The next listing installs it whole and runs it.
  expectJSON(getPorts(), kBoardListAnswer);
  EXPECT_TRUE(isHeadThenZeros(bin / "arduino-cli", cli, whole));
  EXPECT_EQ(binEntries(bin), std::set<std::string>{"arduino-cli"});
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Ports, DownloadFailureIsAnsweredWithTheInstallersTextAndShownOnTheConsole) {
  twtest::TempDir dir;
  const fs::path data = dir / "data";
  twtest::DownloadServer server;  // no routes: 404
  AppProcess app = startServing(data.string(), downloadEnv(server));
  expectJSON(getPorts(),
             failure("Could not download Arduino CLI. Check your internet. (HTTP 404)"));
  EXPECT_FALSE(fs::exists(data / "bin" / "arduino-cli"));
  // The console does not stop at the download's first line.
  EXPECT_TRUE(app.waitForOutput("  Downloading Arduino CLI from https://" + server.host() +
                                "/arduino-cli/arduino-cli_latest_Linux_64bit.tar.gz\n"
                                "  x Could not download Arduino CLI. Check your internet. "
                                "(HTTP 404)\n"))
      << app.output();
}

}  // namespace
