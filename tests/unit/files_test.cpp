/*
 * Makes folders and files in a temporary directory and checks their modes, their content and the
 * system's error text. The umask is set before modes are compared, as it would otherwise decide
 * the result.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Keeps only the nine permission bits, dropping the file type that st_mode also holds.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MakeDirs, CreatesMissingParentsWithTheModeAndAcceptsAnExistingFolder) {
  twtest::TempDir dir;
  ::umask(022);
  fs::path deep = dir / "a" / "b" / "bin";
  ASSERT_TRUE(tw::platform::makeDirs((dir / "a//b/bin/").string(), 0755).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir / "a"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_TRUE(tw::platform::makeDirs(deep.string(), 0755).ok());
}

TEST(MakeDirs, FailsWithTheSystemsTextBelowAFile) {
  twtest::TempDir dir;
  twtest::writeFile(dir / "plain", "x");
  // The first path is itself a file, the second has one as a parent; both must give the same text.
  for (const fs::path& p : {dir / "plain", dir / "plain" / "sub" / "bin"}) {
    tw::Status s = tw::platform::makeDirs(p.string(), 0755);
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error().text(), "Not a directory");
  }
}

TEST(WriteWholeFile, CreatesWithTheModeAndReplacesTheWholeContent) {
  twtest::TempDir dir;
  ::umask(022);
  fs::path f = dir / "c.yaml";
  ASSERT_TRUE(tw::platform::writeWholeFile(f.string(), std::string(3000, 'x'), 0644).ok());
  EXPECT_EQ(modeOf(f), 0644u);
  // Six bytes over 3000: without truncation, old x's would follow.
  ASSERT_TRUE(tw::platform::writeWholeFile(f.string(), "short\n", 0644).ok());
  EXPECT_EQ(twtest::readFile(f), "short\n");
  tw::Status s = tw::platform::writeWholeFile((dir / "none" / "c.yaml").string(), "x", 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "No such file or directory");
}

}  // namespace
