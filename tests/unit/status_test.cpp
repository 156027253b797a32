#include "service/status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/busy.h"
#include "toolchain/layout.h"
#include "service/guard.h"
#include "service/router.h"
#include "support/http_client.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;

TEST(WriteJSON, SendsTheValueAsAWholeJSONResponse) {
  twtest::RecordingWriter w;
  w.header().set("Cache-Control", "no-store");
  tw::http::writeJSON(w, R"({"a":1})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{\"a\":1}\n");
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
}

class StatusRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tw::paths();
    tw::Paths p;
    p.dataDir = dir_.str();
    p.cliPath = (dir_ / "bin" / "arduino-cli").string();
    tw::setPaths(p);
  }
  void TearDown() override {
    tw::busy().clear();
    tw::setPaths(saved_);
  }

  twtest::HttpResponse get(int port, const std::string& method = "GET",
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.begin(), {"Host", "127.0.0.1:47210"});
    return twtest::httpRequest(port, method, "/status", extra, "", false);
  }

  twtest::TempDir dir_;
  tw::Paths saved_;
};

TEST_F(StatusRoute, ReportsBusyAndCLIOverTheWire) {
  twtest::TestServer server(tw::makeRouter({{"/status", tw::guard(tw::handleStatus)}}));
  const std::string idle = R"({"app":"tarnwick","busy":false,"cli":false,"os":"linux","version":"1.0.2"})" "\n";

  auto r = get(server.port());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, idle);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);

  ASSERT_TRUE(tw::busy().tryTake());
  EXPECT_EQ(get(server.port()).body,
            R"({"app":"tarnwick","busy":true,"cli":false,"os":"linux","version":"1.0.2"})" "\n");
  tw::busy().clear();

  // Any entry counts; a dangling link does not.
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "bin" / "arduino-cli");
  EXPECT_EQ(get(server.port()).body, idle);
  std::filesystem::remove(dir_ / "bin" / "arduino-cli");
  twtest::writeFile(dir_ / "bin" / "arduino-cli", "");
  EXPECT_EQ(get(server.port()).body,
            R"({"app":"tarnwick","busy":false,"cli":true,"os":"linux","version":"1.0.2"})" "\n");
}

TEST_F(StatusRoute, AnswersEveryMethodThatPassesTheGuard) {
  twtest::TestServer server(tw::makeRouter({{"/status", tw::guard(tw::handleStatus)}}));
  auto post = get(server.port(), "POST", {{"Origin", "http://localhost:47210"}, {"X-Tarnwick", "1"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find(R"("app":"tarnwick")"), std::string::npos);
  EXPECT_EQ(post.header("Access-Control-Allow-Origin"), "http://localhost:47210");

  auto noMarker = get(server.port(), "POST", {{"Origin", "http://localhost:47210"}});
  EXPECT_EQ(noMarker.status, 403);
  EXPECT_EQ(noMarker.body, "missing origin or header\n");
}

}  // namespace
