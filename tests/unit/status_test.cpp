/*
 * Checks the JSON answer of /status and the function that writes it. One test calls writeJSON on a
 * recording writer; the others start a server on the fixture's router and send it requests, which
 * meet the guard before the handler. The answer depends on the job slot and the temporary folder,
 * both owned by the fixture, and the first route test changes them between requests to see the
 * next body follow.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/origins.h"
#include "flash/job_slot.h"
#include "service/guard.h"
#include "service/router.h"
#include "support/http_client.h"
#include "support/recording_writer.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;

TEST(WriteJSON, SendsTheValueAsAWholeJSONResponse) {
  twtest::RecordingWriter w;
  w.header().set("Cache-Control", "no-store");
  // The body gains a closing newline, and a header set before the call must still be sent.
  tw::http::writeJSON(w, R"({"a":1})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{\"a\":1}\n");
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
}

// The status route behind its guard, with a job slot of its own and the CLI expected in a
// temporary folder.
class StatusRoute : public ::testing::Test {
 protected:
  // The handler's lambda reads slot_ through this, so the fixture must outlive the server. It
  // does: each test holds its server as a local, destroyed before the fixture's members.
  tw::Router route() {
    return tw::Router({{"/status", tw::RouteKind::inline_,
                        tw::StatusHandler([this] { return slot_.busy(); },
                                          (dir_ / "bin" / "arduino-cli").string())}},
                      tw::guardGate(tw::guardPolicy()));
  }

  twtest::HttpResponse get(int port, const std::string& method = "GET",
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.begin(), {"Host", twtest::kServiceHost});
    return twtest::httpRequest(port, method, "/status", extra, "", false);
  }

  twtest::TempDir dir_;
  tw::JobSlot slot_;
};

TEST_F(StatusRoute, ReportsBusyAndCLIOverTheWire) {
  twtest::TestServer server(route());
  const std::string idle =
      R"({"app":"tarnwick","busy":false,"cli":false,"os":"linux","version":")" TW_PROJECT_VERSION
      R"("})"
      "\n";

  auto r = get(server.port());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, idle);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);

  ASSERT_TRUE(slot_.tryTake());
  EXPECT_EQ(
      get(server.port()).body,
      R"({"app":"tarnwick","busy":true,"cli":false,"os":"linux","version":")" TW_PROJECT_VERSION
      R"("})"
      "\n");
  slot_.release();

  // Any entry counts; a dangling link does not.
  std::filesystem::create_directories(dir_ / "bin");
  // The link exists but its target does not, so "cli" stays false only if the check follows links.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "bin" / "arduino-cli");
  EXPECT_EQ(get(server.port()).body, idle);
  std::filesystem::remove(dir_ / "bin" / "arduino-cli");
  twtest::writeFile(dir_ / "bin" / "arduino-cli", "");
  EXPECT_EQ(
      get(server.port()).body,
      R"({"app":"tarnwick","busy":false,"cli":true,"os":"linux","version":")" TW_PROJECT_VERSION
      R"("})"
      "\n");
}

TEST_F(StatusRoute, AnswersEveryMethodThatPassesTheGuard) {
  twtest::TestServer server(route());
  // A POST needs both the Origin and the X-Tarnwick header; the second request below drops the
  // latter and gets 403, while the plain GETs above pass with neither.
  auto post =
      get(server.port(), "POST", {{"Origin", twtest::kServiceNameOrigin}, {"X-Tarnwick", "1"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find(R"("app":"tarnwick")"), std::string::npos);
  EXPECT_EQ(post.header("Access-Control-Allow-Origin"), twtest::kServiceNameOrigin);

  auto noMarker = get(server.port(), "POST", {{"Origin", twtest::kServiceNameOrigin}});
  EXPECT_EQ(noMarker.status, 403);
  EXPECT_EQ(noMarker.body, "missing origin or header\n");
}

}  // namespace
