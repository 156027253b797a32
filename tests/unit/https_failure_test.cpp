// The words of the Windows download's failures: WinHTTP's common codes and a proxy's 407.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/https_failure.h"

namespace {

using tw::platform::httpStatusFailureText;
using tw::platform::winHttpFailureText;

// Five certificate codes share one wording, so the number after it tells them apart. nullopt,
// unlike an empty text, means there are no words for the code; 12001 and 12152 expect it too, so
// lying in WinHTTP's range is not enough.
TEST(HttpsFailure, CommonWinHttpCodesGetWordsWithTheCodeAfterThem) {
  const std::string cert = "certificate problem: the server's certificate could not be verified";
  struct Case {
    unsigned long code;
    std::optional<std::string> text;
  };
  // The list's type is written out because a range-for cannot deduce one from nested braces.
  for (const Case& c : std::initializer_list<Case>{
           {12007, "could not resolve the server's name (error 12007)"},
           {12029, "could not connect to the server (error 12029)"},
           {12030, "the connection to the server was broken (error 12030)"},
           {12002, "the connection timed out (error 12002)"},
           {12175, cert + " (error 12175)"},
           {12045, cert + " (error 12045)"},
           {12037, cert + " (error 12037)"},
           {12038, cert + " (error 12038)"},
           {12169, cert + " (error 12169)"},
           // Others keep the system's own message.
           {12001, std::nullopt},
           {12152, std::nullopt},
           {0, std::nullopt},
           {5, std::nullopt},
       }) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(winHttpFailureText(c.code), c.text);
  }
}

// 401 also concerns a login, but there the server asks and not the proxy, so it stays a bare
// status like 404 and 500.
TEST(HttpsFailure, AProxyAskingForAPasswordIsSaidSoOtherStatusesStayBare) {
  EXPECT_EQ(httpStatusFailureText(407), "the proxy needs a user name and password (HTTP 407)");
  EXPECT_EQ(httpStatusFailureText(404), "HTTP 404");
  EXPECT_EQ(httpStatusFailureText(401), "HTTP 401");
  EXPECT_EQ(httpStatusFailureText(500), "HTTP 500");
}

}  // namespace
