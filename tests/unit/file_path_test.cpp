/*
 * Joins pairs of paths and compares the normalised text, once by POSIX rules and once by Windows
 * rules. The cases are plain strings and touch no file system, so the Windows ones run on any
 * host.
 */
#include "platform/file_path.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinPath, NormalisesTheJoinedResult) {
  struct Case {
    const char *a, *b, *joined;
  };
  const Case cases[] = {
      {"/a", "b", "/a/b"},      {"/a/", "b", "/a/b"}, {"/a//", "/b/", "/a/b"},
      {"/a/./b", ".", "/a/b"},  {"/a/b", "..", "/a"}, {"/a", "../../b", "/b"},
      {"a", "../../b", "../b"}, {"", "b", "b"},       {"a", "", "a"},
      {"/", "bin", "/bin"},     {"./a", "b", "a/b"},  {"a", "..", "."},
  };
  for (const auto& c : cases) {
    // Called without a style and then with posix, so the default has to agree with the POSIX rules
    // here.
    EXPECT_EQ(tw::joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(tw::joinPath(c.a, c.b, tw::PathStyle::posix), c.joined) << c.a << " + " << c.b;
  }
}

TEST(JoinPath, KeepsWindowsDrivesAndSharesInTheRoot) {
  struct Case {
    const char *a, *b, *joined;
  };
  // A ".." stops at the root, and a share's server and name belong to that root: \\school\home$
  // with ..\..\x keeps both and gives \\school\home$\x.
  const Case cases[] = {
      {R"(C:\Users\Pupil\AppData\Local)", "Tarnwick", R"(C:\Users\Pupil\AppData\Local\Tarnwick)"},
      {"C:/Users/Pupil/", "bin", R"(C:\Users\Pupil\bin)"},
      {R"(C:\)", R"(..\a)", R"(C:\a)"},
      {R"(C:\a)", R"(..\..)", R"(C:\)"},
      {"C:a", "..", "C:"},
      {"C:", "a", R"(C:\a)"},
      {R"(\\school\home$\pupil)", "Tarnwick", R"(\\school\home$\pupil\Tarnwick)"},
      {R"(\\school\home$)", R"(..\..\x)", R"(\\school\home$\x)"},
      {"//school//home/pupil/", "bin", R"(\\school\home\pupil\bin)"},
      {R"(\\?\C:\very\long\)", "bin", R"(\\?\C:\very\long\bin)"},
      {R"(\a)", "b", R"(\a\b)"},
      {"a", R"(..\..\b)", R"(..\b)"},
      {"", R"(a\.\b)", R"(a\b)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw::joinPath(c.a, c.b, tw::PathStyle::windows), c.joined) << c.a << " + " << c.b;
}

}  // namespace
