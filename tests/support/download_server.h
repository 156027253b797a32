// The installer tests' outside world on loopback: a test CA and a server certificate made with
// openssl at test time, and tests/fakes/https_server.py serving archives over HTTPS with a CONNECT
// proxy beside it. Routes are a JSON object that the server reads afresh for every request.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/temp_dir.h"

namespace twtest {

// Made once per test process. ca.pem is the bundle to name in SSL_CERT_FILE.
struct TestCA {
  std::filesystem::path caFile;      // the CA that signed the server certificate
  std::filesystem::path otherCA;     // a second CA that signed nothing here
  std::filesystem::path serverCert;  // for 127.0.0.1 and localhost
  std::filesystem::path serverKey;
};
const TestCA& testCA();

class DownloadServer {
 public:
  DownloadServer();
  ~DownloadServer();

  int port() const { return port_; }
  int proxyPort() const { return proxyPort_; }
  // "127.0.0.1:<port>", the value for TARNWICK_CLI_HOST.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replaces the route table (a JSON object, see https_server.py).
  void setRoutes(const std::string& json);
  // Every request and tunnel so far, one log line each.
  std::vector<std::string> log() const;
  // The requests of the log, without proxy tunnels.
  std::vector<std::string> requests() const;
  // A folder for the archives the test serves.
  const TempDir& files() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<AppProcess> process_;
  int port_ = 0;
  int proxyPort_ = 0;
};

// The path that the installer asks for on this system.
std::string linuxAssetPath();
std::string windowsAssetPath();

// Runs a program to its end; throws when it cannot start or fails.
void runOrThrow(const std::string& program, const std::vector<std::string>& args);

}  // namespace twtest
