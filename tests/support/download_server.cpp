/*
 * Gives tests an HTTPS download server and the certificates it needs. testCA builds the CAs and
 * the server's key and certificate with openssl on first use, and the DownloadServer constructor
 * hands the server's pair to a Python child process, along with a route file and a request log in
 * its own temporary folder. From then on the two sides work through those files: setRoutes
 * replaces the route file, and log and requests read the request log.
 */
#include "support/download_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace twtest {
namespace fs = std::filesystem;

void runOrThrow(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // env looks the program up in PATH, so its name goes first in the argument list.
  AppProcess p("/usr/bin/env", all, {});
  p.closeStdin();
  auto code = p.waitExit(std::chrono::seconds(60));
  // No exit code after 60 seconds counts as a failure, like a non-zero one.
  if (!code || *code != 0) throw std::runtime_error(program + " failed: " + p.output());
}

namespace {

void makeCA(const fs::path& dir, const std::string& name) {
  runOrThrow("openssl",
             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-days", "2", "-subj", "/CN=" + name, "-keyout", (dir / (name + ".key")).string(),
              "-out", (dir / (name + ".pem")).string()});
}

TestCA makeTestCA() {
  // Lives as long as the process; the build tree's temporary area is cleaned by TempDir users.
  static TempDir dir;
  const fs::path d = dir.path();
  makeCA(d, "ca");
  makeCA(d, "other");
  writeFile(d / "ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "basicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  runOrThrow("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", (d / "server.key").string(),
                         "-out", (d / "server.csr").string()});
  // Signing a request does not copy extensions from it by default, so the names that clients check
  // come from ext.cnf.
  runOrThrow("openssl",
             {"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
              "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
              (d / "ext.cnf").string(), "-out", (d / "server.pem").string()});
  return TestCA{d / "ca.pem", d / "other.pem", d / "server.pem", d / "server.key"};
}

std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// For "PORT 8443" and the tag "PORT", at is 0 and the number starts at 0 + 4 + 1; stoi stops at
// the first non-digit. A missing tag gives 0, which the constructor treats as a failure.
int portAfter(const std::string& out, const std::string& tag) {
  auto at = out.find(tag + " ");
  if (at == std::string::npos) return 0;
  return std::stoi(out.substr(at + tag.size() + 1));
}

}  // namespace

// If makeTestCA throws, the static stays uninitialised and the next call tries again.
const TestCA& testCA() {
  static const TestCA ca = makeTestCA();
  return ca;
}

DownloadServer::DownloadServer() {
  const TestCA& ca = testCA();
  // The route table and the log exist before the child starts, with no routes at first.
  setRoutes("{}");
  writeFile(dir_ / "requests.log", "");
  process_ = std::make_unique<AppProcess>(
      "/usr/bin/env",
      std::vector<std::string>{"python3",
                               std::string(TW_SOURCE_DIR) + "/tests/fakes/https_server.py",
                               ca.serverCert.string(), ca.serverKey.string(),
                               (dir_ / "routes.json").string(), (dir_ / "requests.log").string()},
      AppProcess::Env{});
  if (!process_->waitForOutput("READY", std::chrono::seconds(20)))
    throw std::runtime_error("download server did not start: " + process_->output());
  const std::string out = process_->output();
  port_ = portAfter(out, "PORT");
  proxyPort_ = portAfter(out, "PROXY");
  if (!port_ || !proxyPort_) throw std::runtime_error("download server ports: " + out);
}

// Members go in reverse order, so process_ is destroyed before the folder that holds its files.
DownloadServer::~DownloadServer() = default;

void DownloadServer::setRoutes(const std::string& json) {
  // Written beside and renamed, so that the server never reads half a file.
  writeFile(dir_ / "routes.json.new", json);
  fs::rename(dir_ / "routes.json.new", dir_ / "routes.json");
}

std::vector<std::string> DownloadServer::log() const { return readLines(dir_ / "requests.log"); }

// rfind at position 0 matches just a prefix, so a request that merely contains CONNECT stays.
std::vector<std::string> DownloadServer::requests() const {
  std::vector<std::string> out;
  for (auto& l : log())
    if (l.rfind("CONNECT ", 0) != 0) out.push_back(l);
  return out;
}

std::string linuxAssetPath() { return "/arduino-cli/arduino-cli_latest_Linux_64bit.tar.gz"; }
std::string windowsAssetPath() { return "/arduino-cli/arduino-cli_latest_Windows_64bit.zip"; }

}  // namespace twtest
