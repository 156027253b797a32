/*
 * Tests the first-run install of Arduino CLI against a local HTTPS server and a temporary data
 * folder. A test sets the server's routes, then calls install, which runs the installer: it looks
 * for the CLI, downloads to cli-download, unpacks to arduino-cli.part and renames that to
 * arduino-cli. Tests stop this path at different points and check the error text, progress lines,
 * request log and files left behind. Others call the download, extraction and write functions
 * directly, without the installer's prefixes and cleanup. Environment variables and the file-size
 * limit are process-wide, so scoped objects set them and put them back.
 */
#include "toolchain/cli_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "platform/https_get.h"
#include "support/archives.h"
#include "support/cancel_later.h"
#include "support/download_server.h"
#include "support/temp_dir.h"
#include "support/test_console.h"
#include "support/test_layout.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tw::Context;
using twtest::fileEntry;

namespace {

// Ends with an open bracket: a test that compares the whole text appends the cause and ")", for
// example "HTTP 404" and ")".
const std::string kDownloadError = "Could not download Arduino CLI. Check your internet. (";
const std::string kUnpackError = "Could not unpack Arduino CLI: ";
const std::string kFirstLine = "First run: downloading Arduino CLI (about 30 MB)\xE2\x80\xA6";

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // Overrides of the same variable may nest, because the inner one saves the outer one's value and
  // is destroyed first.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, since setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  // nullopt means the variable did not exist, which the destructor restores with unsetenv rather
  // than by setting an empty value.
  std::optional<std::string> old_;
};

std::string fakeCLIBytes() { return twtest::readFile(TW_FAKE_CLI); }

// The mask keeps the permission bits and drops the file type. A file that cannot be examined gives
// 0, so a comparison with 0755 also fails when the file is missing.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

unsigned currentUmask() {
  // POSIX umask can be read only by setting it, so it is 0 for a moment and then put back. A file
  // created by another thread in between would get wider permissions.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// A fresh data folder with "bin", a layout pointing into it, an installer for Linux with the local
// server as download host trusted through SSL_CERT_FILE, and the console captured.
class Installer : public ::testing::Test {
 protected:
  // These variables are set after installer_ has been built, because the ScopedEnv members are
  // declared last. That works because the installer follows the values in force when ensure runs,
  // which the tests with a different CA or a proxy also rely on.
  Installer()
      : ca_("SSL_CERT_FILE", twtest::testCA().caFile.string()),
        noProxy_("https_proxy", ""),
        noProxyUpper_("HTTPS_PROXY", ""),
        noAllProxy_("all_proxy", ""),
        noAllProxyUpper_("ALL_PROXY", "") {
    // The installer's download and the .part file both go into this folder, and tests write into
    // it before the first install.
    fs::create_directories(data_ / "bin");
  }

  fs::path cliPath() const { return data_ / "bin" / "arduino-cli"; }
  fs::path archivePath() const { return data_ / "bin" / "cli-download"; }
  std::string console() { return console_.text(); }

  // Serves a file of the server's folder at the Linux asset path with extra action members.
  void serveAsset(const std::string& file, const std::string& extra = "",
                  const std::string& assetPath = twtest::linuxAssetPath()) {
    // The route is JSON put together by hand, so extra must start with a comma. With ",
    // \"redirects\": 9" the action becomes {"file": "...", "redirects": 9}.
    server_.setRoutes("{\"" + assetPath + "\": {\"file\": \"" + (server_.files() / file).string() +
                      "\"" + extra + "}}");
  }
  fs::path servedFile(const std::string& name) const { return server_.files() / name; }

  // The fields not named here, arch and certStores among them, keep their defaults; tests that
  // need others change the returned options before they build an installer.
  tw::CliInstaller::Options optionsFor(const std::string& os) const {
    return {.downloadHost = server_.host(), .os = os, .downloadCap = tw::kDownloadCap};
  }

  // Runs the installer's ensure (the fixture's own for Linux, a new one for another system) and
  // collects its lines.
  tw::Status install(std::vector<std::string>& lines,
                     const Context::Ptr& ctx = Context::background(),
                     const std::string& os = "linux") {
    // Lines are appended and the vector is not cleared here, so a test that reuses it must clear
    // it before it checks a second run. The view is copied into a string, so it need not outlive
    // the callback.
    auto collect = [&](std::string_view l) { lines.emplace_back(l); };
    // Calls for Linux share one installer object, which the test with two threads depends on.
    // Another system gets an installer of its own that lives for this call.
    if (os == "linux") return installer_.ensure(ctx, collect);
    tw::CliInstaller other(layout_, console_.console(), tw::platform::realEnv(), optionsFor(os));
    return other.ensure(ctx, collect);
  }

  // The order of these members matters: layout_ is built from data_, and installer_ needs server_
  // for its host as well as layout_ and console_. Destruction runs the other way, so the
  // environment is restored before the server goes.
  twtest::DownloadServer server_;
  twtest::TempDir data_;
  const tw::Layout layout_ = twtest::layoutIn(data_.path(), data_ / "bin" / "arduino-cli");
  twtest::TestConsole console_;
  tw::CliInstaller installer_{layout_, console_.console(), tw::platform::realEnv(),
                              optionsFor("linux")};
  // A proxy set for the machine would otherwise carry the tests' requests.
  ScopedEnv ca_, noProxy_, noProxyUpper_, noAllProxy_, noAllProxyUpper_;
};

TEST_F(Installer, FirstCallDownloadsAndUnpacksThenLaterCallsFindItInstalled) {
  const std::string cli = fakeCLIBytes();
  // The licence comes first in the archive, so the unpacker has to pass over an entry before it
  // reaches the executable.
  twtest::writeTarGz(servedFile("cli.tar.gz"),
                     {fileEntry("LICENSE.txt", "license"), fileEntry("arduino-cli", cli)});
  serveAsset("cli.tar.gz");

  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_THAT(lines, ElementsAre(kFirstLine, "Arduino CLI is ready."));
  // The address goes to the console, while the progress lines go to the callback, so the two are
  // checked apart.
  EXPECT_EQ(console(), "  Downloading Arduino CLI from https://" + server_.host() +
                           "/arduino-cli/arduino-cli_latest_Linux_64bit.tar.gz\n");
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
  // Exactly 0755, whatever the umask, unlike writeFile on its own, whose result has the umask
  // taken off.
  EXPECT_EQ(modeOf(cliPath()), 0755u);
  EXPECT_FALSE(fs::exists(archivePath()));
  EXPECT_THAT(server_.requests(),
              ElementsAre("GET " + twtest::linuxAssetPath() +
                          " accept-encoding=gzip user-agent=Tarnwick/" TW_PROJECT_VERSION));

  // The second call must be silent and leave the request count at 1: it ends at the check for the
  // installed file.
  lines.clear();
  ASSERT_TRUE(install(lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Existence alone decides, and the content is neither examined nor replaced. This is why a failed
// install must not leave a partial executable at this path: the next call would take it for a
// finished one.
TEST_F(Installer, AnyFileAtCliPathCountsAsInstalled) {
  twtest::writeFile(cliPath(), "");
  std::vector<std::string> lines;
  ASSERT_TRUE(install(lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(twtest::readFile(cliPath()), "");
}

// The system is looked up before any output, file or request, so this error comes without the
// usual download or unpack prefix and leaves the folder as it was.
TEST_F(Installer, SystemWithoutAssetIsNotSupported) {
  std::vector<std::string> lines;
  tw::Status s = install(lines, Context::background(), "plan9");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "this computer type is not supported yet");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::is_empty(data_ / "bin"));
  EXPECT_TRUE(server_.requests().empty());
}

// The lookup goes by the exact pair of system and architecture, and case counts: "linux" has an
// asset and "Linux" has none. A system that is in the table may still lack an architecture, as
// windows does with arm64.
TEST(CliAssets, TableAndURL) {
  struct Case {
    const char* os;
    const char* arch;
    const char* asset;
  } cases[] = {
      {"windows", "amd64", "Windows_64bit.zip"},
      {"linux", "amd64", "Linux_64bit.tar.gz"},
      {"linux", "arm64", "Linux_ARM64.tar.gz"},
      {"darwin", "amd64", "macOS_64bit.tar.gz"},
      {"Linux", "amd64", ""},
      {"windows", "arm64", ""},
      {"linux", "armhf", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tw::cliAssetFor(c.os, c.arch), c.asset) << c.os << " " << c.arch;
  {
    // The inner block puts the variable back before the mirror's value is set below.
    ScopedEnv unset("TARNWICK_CLI_HOST", "");
    EXPECT_EQ(tw::cliDownloadURL(tw::cliDownloadHost(), "Linux_64bit.tar.gz"),
              "https://" TW_CLI_DOWNLOAD_HOST "/arduino-cli/arduino-cli_latest_Linux_64bit.tar.gz");
  }
  // The host is placed into the URL as it stands, so a port can be part of it.
  ScopedEnv mirror("TARNWICK_CLI_HOST", "mirror.example:8443");
  EXPECT_EQ(tw::cliDownloadURL(tw::cliDownloadHost(), "Windows_64bit.zip"),
            "https://mirror.example:8443/arduino-cli/arduino-cli_latest_Windows_64bit.zip");
}

// An installer for Linux on arm64 fetches the ARM64 archive and installs its CLI.
TEST_F(Installer, Arm64LinuxFetchesTheArm64Archive) {
  const std::string cli = fakeCLIBytes();
  const std::string arm64Path = "/arduino-cli/arduino-cli_latest_Linux_ARM64.tar.gz";
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  // The route exists just for the ARM64 path, so a request for another archive would get a 404 and
  // the install would fail.
  serveAsset("cli.tar.gz", "", arm64Path);

  tw::CliInstaller::Options options = optionsFor("linux");
  options.arch = "arm64";
  tw::CliInstaller arm64(layout_, console_.console(), tw::platform::realEnv(), options);
  tw::Status s = arm64.ensure(Context::background(), [](std::string_view) {});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The space at the end marks where the path stops, so a longer path with the same beginning
  // would not match.
  EXPECT_THAT(server_.requests()[0], StartsWith("GET " + arm64Path + " "));
}

// Failures to download: the inner text, and how many requests were made.
TEST_F(Installer, DownloadFailuresNameTheirCause) {
  // The archive itself is good, so a case that wrongly followed its redirects to the file would
  // install it and fail the test.
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", "#!/bin/sh\n")});
  const std::string file = servedFile("cli.tar.gz").string();
  const std::string asset = twtest::linuxAssetPath();
  // A chain of n redirects costs n + 1 requests when it is followed to its end: 3 redirects and a
  // final 404 make 4. With 10 redirects the count stays at 10, because the tenth answer is not
  // followed.
  struct Case {
    std::string routes;
    std::string inner;
    std::size_t requests;
  } cases[] = {
      {"{}", "HTTP 404", 1},
      {"{\"" + asset + "\": {\"status\": 204}}", "HTTP 204", 1},
      {"{\"" + asset + "\": {\"status\": 500}}", "HTTP 500", 1},
      // Ten redirects in a row: the tenth is not followed.
      {"{\"" + asset + "\": {\"redirects\": 10, \"file\": \"" + file + "\"}}",
       "stopped after 10 redirects", 10},
      // A redirect to plain HTTP is refused without a request there.
      {"{\"" + asset + "\": {\"location\": \"http://127.0.0.1:9/cli.tar.gz\"}}",
       "Protocol \"http\" not supported or disabled in libcurl", 1},
      // A redirect to a missing path reports the final status.
      {"{\"" + asset + "\": {\"redirects\": 3, \"status\": 404}}", "HTTP 404", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    server_.setRoutes(c.routes);
    // The server's log keeps growing over the cases, so each case counts from where it began.
    const std::size_t before = server_.requests().size();
    std::vector<std::string> lines;
    tw::Status s = install(lines);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kDownloadError + c.inner + ")");
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    // The first line is sent before the transfer starts, so it appears even when the download
    // fails; the "ready" line must not.
    EXPECT_THAT(lines, ElementsAre(kFirstLine));
    EXPECT_FALSE(fs::exists(cliPath()));
  }
}

TEST_F(Installer, NineRedirectsAreFollowed) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  // The longest chain that still succeeds: nine redirects and then the file, ten requests in all.
  // One more redirect gives the "stopped after 10 redirects" failure.
  serveAsset("cli.tar.gz", ", \"redirects\": 9");
  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(server_.requests().size(), 10u);
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
}

// The system's certificate store: where SSL_CERT_FILE is unset, the first place that holds a file
// is the bundle the server is checked against; a folder of that name does not count.
TEST(CertStore, FirstFileAmongThePlaces) {
  twtest::TempDir dir;
  const std::string file = (dir / "ca.crt").string(), other = (dir / "other.crt").string();
  const std::string folder = (dir / "certs").string(), none = (dir / "none.crt").string();
  twtest::writeFile(file, "x");
  twtest::writeFile(other, "x");
  fs::create_directories(folder);
  // The pairs show that order decides and that a place which is missing or is a folder is passed
  // over: {file, other} gives file, and {folder, other} gives other.
  struct Case {
    std::vector<std::string> places;
    std::string found;  // empty: none found
  } cases[] = {
      {{file, other}, file},
      {{none, file}, file},
      {{folder, other}, other},
      {{none, folder}, ""},
  };
  for (const Case& c : cases) {
    auto got = tw::platform::findCertStore(c.places);
    if (c.found.empty()) {
      ASSERT_FALSE(got);
      // The kind lets a caller tell this failure from other download errors without reading the
      // text. The text names the places in the order they were tried.
      EXPECT_EQ(got.error().kind(), tw::ErrorKind::noCertStore);
      EXPECT_EQ(got.error().text(),
                "no certificate store found (looked in " + none + ", " + folder + ")");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got.value(), c.found);
    }
  }
}

// With no SSL_CERT_FILE the store that is found vouches for the server, and no store at all fails
// before any request with its own sentence.
TEST_F(Installer, TheSystemStoreChecksTheServer) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  serveAsset("cli.tar.gz");
  // Nested inside the fixture's ca_: at the end of the test body this puts the test CA's path
  // back, and ca_ then restores what was there before the test.
  ScopedEnv noCA("SSL_CERT_FILE", "");
  twtest::TempDir etc;
  const std::string debian = (etc / "ssl/certs/ca-certificates.crt").string();
  const std::string fedora = (etc / "pki/tls/certs/ca-bundle.crt").string();
  // Builds a new installer for each list of places, so nothing an earlier attempt held in memory
  // can affect the next one; what they share is the data folder.
  auto installWith = [&](std::vector<std::string> stores) {
    tw::CliInstaller::Options options = optionsFor("linux");
    options.certStores = std::move(stores);
    tw::CliInstaller installer(layout_, console_.console(), tw::platform::realEnv(), options);
    return installer.ensure(Context::background(), [](std::string_view) {});
  };

  // Neither file has been created yet.
  tw::Status none = installWith({debian, fedora});
  ASSERT_FALSE(none);
  // Compared in full, because this sentence differs from kDownloadError: it has no hint about the
  // internet, as the connection was not tried.
  EXPECT_EQ(none.error().text(),
            "Could not download Arduino CLI: no certificate store found (looked in " + debian +
                ", " + fedora + ").");
  EXPECT_TRUE(server_.requests().empty());

  // Another CA's bundle in the first place: the server is not trusted.
  fs::create_directories(fs::path(debian).parent_path());
  fs::copy_file(twtest::testCA().otherCA, debian);
  tw::Status untrusted = installWith({debian, fedora});
  ASSERT_FALSE(untrusted);
  // Just one word is matched, since the rest of the message is the TLS library's wording.
  EXPECT_THAT(untrusted.error().text(), HasSubstr("certificate"));
  EXPECT_FALSE(fs::exists(cliPath()));

  // The server's CA in the second place, the first one gone.
  fs::remove(debian);
  fs::create_directories(fs::path(fedora).parent_path());
  fs::copy_file(twtest::testCA().caFile, fedora);
  tw::Status trusted = installWith({debian, fedora});
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
}

TEST_F(Installer, UntrustedCertificateFailsTheDownload) {
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", "x")});
  serveAsset("cli.tar.gz");
  // Overrides the fixture's CA for this test. The installer was built earlier and still has to
  // pick up the new value.
  ScopedEnv otherCA("SSL_CERT_FILE", twtest::testCA().otherCA.string());
  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith(kDownloadError));
  EXPECT_THAT(s.error().text(), HasSubstr("certificate"));
  EXPECT_FALSE(fs::exists(cliPath()));
}

TEST_F(Installer, GzipEncodedBodyIsUndone) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  // The body is then gzip inside gzip: the transfer's encoding around the .tar.gz. The download
  // must take off exactly one layer, because the unpacker expects the archive's own gzip to be
  // there.
  serveAsset("cli.tar.gz", ", \"gzip\": true");
  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The space after "gzip" shows that no other encoding follows it in the header.
  EXPECT_THAT(server_.requests()[0], HasSubstr("accept-encoding=gzip "));
}

TEST_F(Installer, ConnectionCutMidBodyKeepsThePartialArchive) {
  twtest::writeFile(servedFile("big.bin"), std::string(200000, 'z'));
  // The server sends 5000 of the 200000 bytes and then closes the connection.
  serveAsset("big.bin", ", \"cut_after\": 5000");
  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith(kDownloadError));
  // The brackets must hold some cause; its wording is left open.
  EXPECT_NE(s.error().text(), kDownloadError + ")");
  // The archive stays as far as it was written, with the archive's mode.
  EXPECT_EQ(fs::file_size(archivePath()), 5000u);
  // The archive is created as an ordinary file and not as an executable: with a umask of 022 the
  // mode is 0644.
  EXPECT_EQ(modeOf(archivePath()), 0666u & ~currentUmask());
  EXPECT_FALSE(fs::exists(cliPath()));
}

TEST_F(Installer, ContextEndingMidTransferFailsWithItsReason) {
  twtest::writeFile(servedFile("big.bin"), std::string(200000, 'z'));
  serveAsset("big.bin", ", \"stall_after\": 3000");
  struct Case {
    std::string reason;
    // A function and not a finished context, because the 300 ms start when the context is made. If
    // both were made in the table, the second would have ended before its own transfer began.
    std::function<Context::Ptr()> make;
  } cases[] = {
      {"context deadline exceeded",
       [] { return Context::withTimeout(Context::background(), 300ms); }},
      {"context canceled", [] { return twtest::cancelledAfter(300ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> lines;
    auto started = std::chrono::steady_clock::now();
    tw::Status s = install(lines, c.make());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kDownloadError + c.reason + ")");
    // The end of the context wakes the transfer; it does not wait for more bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // What arrived before the stall is in the file. The second case also gets exactly 3000, so
    // nothing of the first case's archive was added to.
    EXPECT_EQ(fs::file_size(archivePath()), 3000u);
  }
}

TEST_F(Installer, AnInstallFirstClearsWhatACutShortOneLeft) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("good.tar.gz"), {fileEntry("arduino-cli", cli)});
  // The name under which the executable is unpacked. It stays apart from the CLI's path until the
  // last step, so a half-written file does not count as installed.
  const fs::path part = data_ / "bin" / "arduino-cli.part";
  // A download that fails before it writes anything, then one that installs.
  for (bool good : {false, true}) {
    SCOPED_TRACE(good ? "installed" : "download failed");
    server_.setRoutes("{}");
    if (good) serveAsset("good.tar.gz");
    // What a program killed while unpacking leaves: the archive, and part of the executable
    // under the name it is unpacked to.
    twtest::writeFile(archivePath(), "part of an archive");
    twtest::writeFile(part, "part of a program");
    std::vector<std::string> lines;
    tw::Status s = install(lines);
    EXPECT_EQ(s.ok(), good) << (s ? "" : s.error().text());
    EXPECT_FALSE(fs::exists(archivePath()));
    EXPECT_FALSE(fs::exists(part));
    if (good) {
      EXPECT_EQ(twtest::readFile(cliPath()), cli);
    }
  }
}

TEST_F(Installer, ArchiveWithoutTheExecutableIsRemoved) {
  // Near misses on purpose: a longer name, a folder with the right name and an unrelated file.
  twtest::writeTarGz(servedFile("cli.tar.gz"),
                     {fileEntry("arduino-cli.txt", "notes"), twtest::dirEntry("bin/arduino-cli/"),
                      fileEntry("README", "readme")});
  serveAsset("cli.tar.gz");
  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kUnpackError + "arduino-cli not found in the download");
  EXPECT_THAT(lines, ElementsAre(kFirstLine));
  // A failed unpack removes the archive, unlike a download that breaks off, whose partial file
  // stays until the next install.
  EXPECT_FALSE(fs::exists(archivePath()));
  EXPECT_FALSE(fs::exists(cliPath()));
}

TEST_F(Installer, ZipArchiveInstallsOnWindowsLayout) {
  const std::string cli = fakeCLIBytes();
  // The system decides the asset and with it the archive format. The layout still names the file
  // arduino-cli, and the folder entry of that name must be passed over for the file in dist.
  twtest::writeZip(servedFile("cli.zip"),
                   {twtest::dirEntry("arduino-cli/"), fileEntry("dist/arduino-cli", cli)});
  serveAsset("cli.zip", "", twtest::windowsAssetPath());
  std::vector<std::string> lines;
  tw::Status s = install(lines, Context::background(), "windows");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
  EXPECT_EQ(modeOf(cliPath()), 0755u);
  EXPECT_FALSE(fs::exists(archivePath()));
}

// A zip whose entry fails its CRC check: the executable was written whole before the check failed,
// and must not stay behind to be taken for an installed CLI.
TEST_F(Installer, DamagedZipLeavesNoExecutable) {
  const std::string content(50000, 'q');
  const fs::path zip = servedFile("cli.zip");
  // Stored without compression, so the content stands in the zip as plain bytes and can be found
  // and changed below.
  twtest::writeZip(zip, {fileEntry("arduino-cli", content)}, twtest::ZipMethod::store);
  std::string bytes = twtest::readFile(zip);
  auto at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // One changed byte at equal length keeps the sizes and the zip's structure valid, so the
  // checksum is the one thing that no longer fits.
  bytes[at + 1000] = 'Q';
  twtest::writeFile(zip, bytes);
  serveAsset("cli.zip", "", twtest::windowsAssetPath());

  std::vector<std::string> lines;
  tw::Status s = install(lines, Context::background(), "windows");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith(kUnpackError));
  EXPECT_THAT(s.error().text(), HasSubstr("CRC"));
  EXPECT_THAT(lines, ElementsAre(kFirstLine));
  EXPECT_FALSE(fs::exists(cliPath()));
  EXPECT_FALSE(fs::exists(archivePath()));
}

TEST_F(Installer, TwoFirstCallsAtOnceDownloadOnce) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  // The delay keeps the first download running while the second call arrives.
  serveAsset("cli.tar.gz", ", \"delay_ms\": 500");
  std::vector<std::string> first, second;
  std::optional<tw::Status> firstResult, secondResult;
  std::thread a([&] { firstResult = install(first); });
  // Start the second call once the first one's request is under way.
  for (int i = 0; i < 500 && server_.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The second call waits for the first and then finds the CLI installed, so it succeeds without a
  // line or a request of its own. Its results are read after the joins, which is why they need no
  // lock.
  std::thread b([&] { secondResult = install(second); });
  a.join();
  b.join();
  ASSERT_TRUE(*firstResult) << firstResult->error().text();
  ASSERT_TRUE(*secondResult) << secondResult->error().text();
  EXPECT_THAT(first, ElementsAre(kFirstLine, "Arduino CLI is ready."));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A failure is not remembered by the installer object: the same one makes a new request, so the
// log ends with the 404 and the successful download.
TEST_F(Installer, CallAfterAFailedOneDownloadsAgain) {
  std::vector<std::string> lines;
  ASSERT_FALSE(install(lines));  // no route yet: 404
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  serveAsset("cli.tar.gz");
  ASSERT_TRUE(install(lines));
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
}

TEST_F(Installer, DownloadGoesThroughTheProxyFromTheEnvironment) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  serveAsset("cli.tar.gz");
  // Takes the place of the fixture's value for https_proxy until the test ends.
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:" + std::to_string(server_.proxyPort()));
  std::vector<std::string> lines;
  tw::Status s = install(lines);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
  auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  // The proxy is asked to open a tunnel to the server, and the HTTPS request then runs through it,
  // hence two entries in this order.
  EXPECT_EQ(log[0], "CONNECT " + server_.host());
  EXPECT_THAT(log[1], StartsWith("GET " + twtest::linuxAssetPath()));
}

// The HTTPS download on its own: the cap, and truncation of an earlier file.
TEST_F(Installer, DownloadReadsAtMostTheCapAndTruncatesEarlierFiles) {
  std::string body;
  // A repeating alphabet, so that lost, doubled or shifted bytes change the text, which a body of
  // one letter would hide unless its length changed.
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
  twtest::writeFile(servedFile("body.bin"), body);
  serveAsset("body.bin");
  const std::string url = "https://" + server_.host() + twtest::linuxAssetPath();
  const fs::path target = data_ / "out.bin";

  // Longer than the 20000-byte body: without truncation, 80000 '#' would remain after it.
  twtest::writeFile(target, std::string(100000, '#'));
  ASSERT_TRUE(
      tw::platform::httpsGet(Context::background(), url, target.string(), tw::kDownloadCap));
  EXPECT_EQ(twtest::readFile(target), body);

  // Reaching the cap is a success and the file is simply cut at 1234 bytes. The installer
  // therefore learns that an archive was too long when unpacking it fails, not from the download.
  tw::Status capped = tw::platform::httpsGet(Context::background(), url, target.string(), 1234);
  ASSERT_TRUE(capped) << capped.error().text();
  EXPECT_EQ(twtest::readFile(target), body.substr(0, 1234));

  // A body exactly as long as the cap is whole.
  ASSERT_TRUE(tw::platform::httpsGet(Context::background(), url, target.string(), body.size()));
  EXPECT_EQ(twtest::readFile(target), body);
}

TEST_F(Installer, DownloadFileErrorsAreReported) {
  twtest::writeFile(servedFile("body.bin"), "hello");
  serveAsset("body.bin");
  const std::string url = "https://" + server_.host() + twtest::linuxAssetPath();
  // The parent folder does not exist and the download does not create it. The text comes without
  // the installer's prefix, since httpsGet is called directly.
  const std::string target = (data_ / "missing" / "out.bin").string();
  tw::Status s = tw::platform::httpsGet(Context::background(), url, target, tw::kDownloadCap);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open " + target + ": No such file or directory");
}

// ---- extraction on its own ---------------------------------------------------------------------

enum class Kind { tarGz, zip };

void build(Kind kind, const fs::path& out, const std::vector<twtest::ArchiveEntry>& entries) {
  if (kind == Kind::tarGz)
    twtest::writeTarGz(out, entries);
  else
    twtest::writeZip(out, entries);
}

// Both readers get the same name to look for and the same cap, so one table of cases can check
// that they agree.
tw::Status extract(Kind kind, const fs::path& archive, const fs::path& dest) {
  return kind == Kind::tarGz
             ? tw::untarOne(archive.string(), "arduino-cli", dest.string(), tw::kDownloadCap)
             : tw::unzipOne(archive.string(), "arduino-cli", dest.string(), tw::kDownloadCap);
}

TEST(Extract, TakesTheFirstFileWhoseLastElementMatches) {
  using E = std::vector<twtest::ArchiveEntry>;
  // A link with the wanted name, placed before the real file, which a reader that went by name
  // alone would take.
  twtest::ArchiveEntry link{"arduino-cli", "elsewhere", twtest::ArchiveEntry::Kind::symlink, 0};
  struct Case {
    const char* name;
    E entries;
    // Optional, so that an empty file that was taken differs from finding no file.
    std::optional<std::string> taken;  // nullopt: not found
    // Set for the cases where the two formats differ, which the zip round then leaves out.
    bool tarOnly = false;
  } cases[] = {
      {"top level", {fileEntry("arduino-cli", "top")}, "top"},
      {"in a sub-folder", {fileEntry("arduino-cli_1.0/bin/arduino-cli", "deep")}, "deep"},
      {"directory of that name skipped",
       {twtest::dirEntry("arduino-cli/"), fileEntry("arduino-cli/arduino-cli", "inner")},
       "inner"},
      {"first of two",
       {fileEntry("a/arduino-cli", "one"), fileEntry("b/arduino-cli", "two")},
       "one"},
      {"backslash separates", {fileEntry("dist\\arduino-cli", "win")}, "win"},
      // Tar takes regular files only; zip skips only directories.
      {"symlink skipped", {link, fileEntry("x/arduino-cli", "real")}, "real", true},
      {"empty file", {fileEntry("arduino-cli", "")}, ""},
      {"similar names only",
       {fileEntry("arduino-cli.exe", "a"), fileEntry("my-arduino-cli", "b"),
        fileEntry("arduino-cli/readme", "c")},
       std::nullopt},
      // libarchive's zip reader refuses a zip without entries as unrecognised.
      {"empty archive", {}, std::nullopt, true},
  };
  twtest::TempDir dir;
  for (Kind kind : {Kind::tarGz, Kind::zip}) {
    for (const auto& c : cases) {
      if (c.tarOnly && kind == Kind::zip) continue;
      SCOPED_TRACE(std::string(kind == Kind::tarGz ? "tar.gz: " : "zip: ") + c.name);
      const fs::path archive = dir / "archive";
      const fs::path dest = dir / "dest";
      // Without this, a file left by the case before could make a reader that wrote nothing look
      // successful.
      fs::remove(dest);
      build(kind, archive, c.entries);
      tw::Status s = extract(kind, archive, dest);
      if (c.taken) {
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(twtest::readFile(dest), *c.taken);
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "arduino-cli not found in the download");
      }
    }
  }
}

TEST(Extract, UnreadableArchivesFail) {
  twtest::TempDir dir;
  const fs::path dest = dir / "dest";
  // Not gzip at all.
  twtest::writeFile(dir / "plain", "this is not an archive");
  tw::Status s =
      tw::untarOne((dir / "plain").string(), "arduino-cli", dest.string(), tw::kDownloadCap);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid gzip header");
  // Gzip, but no tar inside: no header can be read.
  twtest::writeGzip(dir / "gz", "just some text, not a tar archive");
  // Text without a readable tar header counts as an archive without entries, so the error is "not
  // found" and not one about the format.
  s = tw::untarOne((dir / "gz").string(), "arduino-cli", dest.string(), tw::kDownloadCap);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "arduino-cli not found in the download");
  // Not a zip.
  s = tw::unzipOne((dir / "plain").string(), "arduino-cli", dest.string(), tw::kDownloadCap);
  EXPECT_FALSE(s);
  // The destination is created once a matching entry is found, so archives that fail earlier leave
  // nothing there.
  EXPECT_FALSE(fs::exists(dest));
  // A missing archive.
  EXPECT_FALSE(
      tw::unzipOne((dir / "none").string(), "arduino-cli", dest.string(), tw::kDownloadCap));
  EXPECT_FALSE(
      tw::untarOne((dir / "none").string(), "arduino-cli", dest.string(), tw::kDownloadCap));
}

// A zip cut short (as the download cap cuts a longer body) has no central directory and cannot be
// opened, even though its first entry is complete.
TEST(Extract, ZipCutShortCannotBeOpened) {
  twtest::TempDir dir;
  twtest::writeZip(
      dir / "whole.zip",
      {fileEntry("arduino-cli", "complete"), fileEntry("other", std::string(40000, 'o'))},
      twtest::ZipMethod::store);
  std::string bytes = twtest::readFile(dir / "whole.zip");
  // The second entry's 40000 bytes make up nearly the whole file, so the half that is kept, about
  // 20000 bytes, still holds the small first entry complete.
  twtest::writeFile(dir / "cut.zip", bytes.substr(0, bytes.size() / 2));
  tw::Status s = tw::unzipOne((dir / "cut.zip").string(), "arduino-cli", (dir / "dest").string(),
                              tw::kDownloadCap);
  EXPECT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir / "dest"));
}

// A tar.gz cut inside the executable's data: the copy fails after part of it was written.
TEST(Extract, TarCutInsideTheEntryFails) {
  twtest::TempDir dir;
  twtest::ArchiveEntry big{"arduino-cli", "", twtest::ArchiveEntry::Kind::file, 300000};
  twtest::writeTarGz(dir / "whole.tar.gz", {big});
  std::string bytes = twtest::readFile(dir / "whole.tar.gz");
  twtest::writeFile(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  tw::Status s = tw::untarOne((dir / "cut.tar.gz").string(), "arduino-cli", (dir / "dest").string(),
                              tw::kDownloadCap);
  ASSERT_FALSE(s);
  // The entry was found and its data then ran out. Reporting "not found" here would hide a damaged
  // download behind the wrong cause.
  EXPECT_NE(s.error().text(), "arduino-cli not found in the download");
}

TEST(WriteFile, CopiesAtMostTheCapWithMode0755) {
  twtest::TempDir dir;
  const fs::path dest = dir / "out";
  // An existing file, so that the first write has to replace old content.
  twtest::writeFile(dest, std::string(5000, 'x'));
  ::chmod(dest.c_str(), 0600);
  std::string source(300000, 's');
  std::size_t pos = 0;
  // Gives out as much as is asked for while the source lasts, then 0, which marks the end. pos
  // counts what was handed out over several calls and must be set back before another write.
  auto reader = [&](char* buf, std::size_t n) -> tw::Result<std::size_t> {
    std::size_t k = std::min(n, source.size() - pos);
    std::copy_n(source.data() + pos, k, buf);
    pos += k;
    return k;
  };
  ASSERT_TRUE(tw::writeFile(dest.string(), reader, 100000));
  EXPECT_EQ(fs::file_size(dest), 100000u);
  // As the reader gives whatever it is asked for, this shows that the last request was trimmed to
  // what the cap still allowed.
  EXPECT_EQ(pos, 100000u);  // nothing beyond the cap was read

  // The mode passed when a file is opened applies just to a file that is created, so the old one,
  // set to 0600 above, has to go before the mode is checked.
  fs::remove(dest);
  pos = 0;
  ASSERT_TRUE(tw::writeFile(dest.string(), reader, tw::kDownloadCap));
  EXPECT_EQ(twtest::readFile(dest), source);
  EXPECT_EQ(modeOf(dest), 0755u & ~currentUmask());

  // An error from the reader must come back unchanged, so that the cause of a damaged archive
  // reaches the installer's message.
  tw::Status failed = tw::writeFile(
      dest.string(),
      [](char*, std::size_t) -> tw::Result<std::size_t> { return tw::Error("read failed"); },
      tw::kDownloadCap);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read failed");
}

}  // namespace

namespace {

// A gzip-compressed tar holding one "arduino-cli" whose header claims declared bytes while only
// content follows it, then the end-of-archive blocks.
void writeLyingTarGz(const fs::path& out, const std::string& content, std::size_t declared) {
  std::string header(512, '\0');
  // Overwrites in place with a string of equal length, so the header stays at 512 bytes and the
  // later offsets remain right.
  auto put = [&](std::size_t at, const std::string& s) { header.replace(at, s.size(), s); };
  put(0, "arduino-cli");
  put(100, "0000755");
  put(108, "0000000");
  put(116, "0000000");
  char size[13];
  // Tar stores sizes as octal text: 200000 becomes "00000606500", eleven digits, and the zero byte
  // that is already in the header ends the field.
  std::snprintf(size, sizeof size, "%011zo", declared);
  put(124, size);
  put(136, "00000000000");
  // The checksum is defined with its own field filled with spaces, so they must be in place before
  // the bytes are summed.
  put(148, "        ");
  header[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  // Six octal digits replace the first six spaces and a zero byte the seventh; the eighth keeps
  // its space, which completes the usual form of this field.
  put(148, check);
  header[154] = '\0';
  // Pads the content to whole 512-byte blocks: 1000 % 512 is 488, so 24 zeros follow. The outer
  // remainder makes the padding 0, not 512, when the content already fills its blocks.
  std::string tar = header + content + std::string((512 - content.size() % 512) % 512, '\0') +
                    std::string(1024, '\0');
  twtest::writeGzip(out, tar);
}

// Lowers the file-size limit of this process while it lives, so that writes past it fail with
// EFBIG as on a full disk (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default this signal ends the process. It is ignored before the limit drops, so that an
    // oversized write returns an error instead.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    // Lowers the soft limit and leaves the hard one alone, since an ordinary process could not
    // raise that again afterwards.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit goes back up before the signal's handler returns, so no write can hit the low limit
  // with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

}  // namespace

TEST_F(Installer, FaultsMidInstallLeaveNoCLIAndTheNextCallStartsClean) {
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("good.tar.gz"), {fileEntry("arduino-cli", cli)});
  // Incompressible, so that the archive is about as large as the executable.
  twtest::writeTarGz(
      servedFile("random.tar.gz"),
      {twtest::ArchiveEntry{"arduino-cli", "", twtest::ArchiveEntry::Kind::file, 600000}});
  const std::string random = twtest::readFile(servedFile("random.tar.gz"));
  // Half of a valid archive, served completely: the download succeeds and the fault shows up in
  // unpacking.
  twtest::writeFile(servedFile("truncated.tar.gz"), random.substr(0, random.size() / 2));
  writeLyingTarGz(servedFile("lying.tar.gz"), std::string(1000, 'x'), 200000);
  // Small to download, large once unpacked.
  twtest::writeTarGz(servedFile("bomb.tar.gz"),
                     {fileEntry("arduino-cli", std::string(3 << 20, 'a'))}, 9);
  // Makes sure the archive fits under the 1 << 20 (1048576) byte limit of its case, so the
  // download passes and the 3145728 bytes of the executable are what break it.
  ASSERT_LT(fs::file_size(servedFile("bomb.tar.gz")), 100000u);

  struct Case {
    const char* name;
    std::string file;
    std::string extra;
    // Tells in which step the fault must be noticed: the download or the unpacking.
    std::string errorStart;
    std::string cause;
    // The random archive of about 600000 bytes breaks a limit of 200000 while it is still being
    // downloaded.
    std::optional<rlim_t> fileSizeLimit;
    bool deadline = false;  // the call's context ends 300 ms in
  } cases[] = {
      {"server stalls until the deadline", "random.tar.gz", ", \"stall_after\": 100000",
       kDownloadError, "context deadline exceeded", std::nullopt, true},
      {"reset mid-download", "random.tar.gz", ", \"reset_after\": 100000", kDownloadError, "reset",
       std::nullopt},
      {"truncated archive", "truncated.tar.gz", "", kUnpackError, "truncated", std::nullopt},
      {"entry longer than its archive", "lying.tar.gz", "", kUnpackError, "Truncated tar",
       std::nullopt},
      {"disk full while downloading", "random.tar.gz", "", kDownloadError, "File too large",
       200000},
      {"disk full while unpacking", "bomb.tar.gz", "", kUnpackError, "File too large", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveAsset(c.file, c.extra);
    std::vector<std::string> lines;
    tw::Status s;
    {
      // Lives in a block of its own, so the limit is lifted before the recovering install below
      // writes its files. It is built in place by emplace, because a copy's destructor would
      // restore the limit too early.
      std::optional<FileSizeLimit> limit;
      if (c.fileSizeLimit) limit.emplace(*c.fileSizeLimit);
      // The deadline's context is made in the call itself, so that its 300 ms are not spent on the
      // setup.
      s = c.deadline ? install(lines, Context::withTimeout(Context::background(), 300ms))
                     : install(lines);
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), StartsWith(c.errorStart));
    EXPECT_THAT(s.error().text(), HasSubstr(c.cause));
    EXPECT_FALSE(fs::exists(cliPath()));
    // The next call downloads afresh and installs.
    serveAsset("good.tar.gz");
    // The failed run left its first line in the vector.
    lines.clear();
    tw::Status again = install(lines);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(twtest::readFile(cliPath()), cli);
    // Otherwise the next case would find the CLI installed and return success before reaching its
    // fault.
    fs::remove(cliPath());
  }
}

// The last step, the rename of the whole executable to the CLI's name, can fail too (a folder
// the user may not write, a scanner holding the file on Windows): then nothing bears that name,
// the archive and the half-made executable are gone, and the next call installs.
TEST_F(Installer, ARenameThatFailsLeavesNothingAndTheNextCallInstalls) {
  // Passes everything but the rename through to the real environment, so download and unpacking
  // really happen. The rename is noted and refused without touching a file.
  struct FailingRename : tw::platform::EnvWrapper {
    FailingRename() : EnvWrapper(tw::platform::realEnv()) {}
    tw::Status replaceFile(const std::string& from, const std::string& to) override {
      tried.push_back(from + " -> " + to);
      return tw::Error("Permission denied");
    }
    std::vector<std::string> tried;
  } env;
  const std::string cli = fakeCLIBytes();
  twtest::writeTarGz(servedFile("cli.tar.gz"), {fileEntry("arduino-cli", cli)});
  serveAsset("cli.tar.gz");

  tw::CliInstaller failing(layout_, console_.console(), env, optionsFor("linux"));
  std::vector<std::string> lines;
  tw::Status s =
      failing.ensure(Context::background(), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kUnpackError + "Permission denied");
  EXPECT_THAT(lines, ElementsAre(kFirstLine));
  // Exactly one attempt, from the .part file to the CLI's path in the same folder.
  EXPECT_THAT(env.tried, ElementsAre(cliPath().string() + ".part -> " + cliPath().string()));
  EXPECT_TRUE(fs::is_empty(data_ / "bin"));

  lines.clear();
  // Uses the fixture's installer with the real environment, not the failing one, so the recovery
  // depends on what is left on disk.
  tw::Status again = install(lines);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(twtest::readFile(cliPath()), cli);
}
