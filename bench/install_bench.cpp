// Peak memory of a first-run Arduino CLI install against the size of the release archive.
//
// Each round serves a .tar.gz from the local HTTPS test server: an incompressible payload of the
// given size, then the executable, so that both the download and the extraction stream through
// the whole archive. Before each install the process's high-water mark (VmHWM) is reset; after
// it, the peak shows what the install needed on top of the process's own memory. The figure is
// the peak against the archive size, as a ratio to the smallest round's peak (the baseline):
// a streaming installer keeps it at 1.
//
// Usage: install_bench [payload MiB ...]   (default: 8 64 200)

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/archives.h"
#include "support/download_server.h"
#include "support/temp_dir.h"
#include "support/test_console.h"
#include "toolchain/cli_install.h"

namespace fs = std::filesystem;

namespace {

// A "Vm..." line of /proc/self/status, in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Round {
  double archiveMiB = 0;
  double growthMiB = 0;
  double peakMiB = 0;
  double seconds = 0;
};

Round installOnce(twtest::DownloadServer& server, std::uint64_t payloadBytes) {
  twtest::TempDir data;
  fs::create_directories(data / "bin");
  tw::Layout p;
  p.dataDir = data.str();
  p.cliPath = (data / "bin" / "arduino-cli").string();
  p.cliConfig = (data / "arduino-cli.yaml").string();
  // The installer's console line would only clutter the table.
  twtest::TestConsole console;
  tw::CliInstaller installer(p, console.console(), tw::platform::realEnv(),
                             {.downloadHost = server.host(), .os = "linux"});

  const fs::path archive = server.files() / "cli.tar.gz";
  twtest::ArchiveEntry payload{"arduino-cli_latest/payload.bin", "",
                               twtest::ArchiveEntry::Kind::file, payloadBytes};
  twtest::writeTarGz(
      archive,
      {payload, twtest::fileEntry("arduino-cli_latest/arduino-cli", twtest::readFile(TW_FAKE_CLI))},
      1);
  server.setRoutes("{\"" + twtest::linuxAssetPath() + "\": {\"file\": \"" + archive.string() +
                   "\"}}");

  Round r;
  r.archiveMiB = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  const long before = statusKiB("VmRSS:");
  if (!resetPeak()) {
    std::fprintf(stderr, "cannot reset VmHWM through /proc/self/clear_refs\n");
    std::exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  tw::Status s = installer.ensure(tw::Context::background(), tw::ignoreLine);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = statusKiB("VmHWM:");
  if (!s) {
    std::fprintf(stderr, "install failed: %s\n", s.error().text().c_str());
    std::exit(1);
  }
  r.peakMiB = peak / 1024.0;
  r.growthMiB = (peak - before) / 1024.0;
  fs::remove(archive);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {8, 64, 200};

  twtest::DownloadServer server;
  ::setenv("SSL_CERT_FILE", twtest::testCA().caFile.c_str(), 1);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");

  // A first install warms up libcurl, OpenSSL and the allocator, so that the rounds compare
  // like with like.
  installOnce(server, 1 << 20);

  std::vector<Round> rounds;
  for (auto mib : sizes) rounds.push_back(installOnce(server, mib << 20));

  const Round& first = rounds.front();
  std::printf("%12s %12s %18s %16s %10s\n", "archive MiB", "VmHWM MiB", "VmHWM/first round",
              "install grew MiB", "MiB/s");
  for (const auto& r : rounds)
    std::printf("%12.1f %12.2f %18.3f %16.2f %10.1f\n", r.archiveMiB, r.peakMiB,
                r.peakMiB / first.peakMiB, r.growthMiB, r.archiveMiB / r.seconds);
  std::printf("archive %.1fx the first round's, peak memory %.3fx\n",
              rounds.back().archiveMiB / first.archiveMiB, rounds.back().peakMiB / first.peakMiB);
  return 0;
}
