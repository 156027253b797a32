#include "platform/fs_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tw::platform::fsPath;
using tw::platform::utf8Path;

namespace {

// File names are bytes here: whatever the program's text holds, the file made by that name is
// found by it, and a folder listing gives the same bytes back, not valid UTF-8 included.
TEST(FsPath, NamesRoundTripByteForByte) {
  twtest::TempDir dir;
  const std::string base = dir.str();
  const std::string names[] = {
      "plain",
      "Jo's D\xC3\xA4t\xC3\xA4 dir",  // Latin letters with diaeresis, a space, an apostrophe
      "\xC3\x98resund",               // Øresund
      "\xE6\x9D\xB1\xE4\xBA\xAC",     // a non-Latin script
      "\xF0\x9F\x94\xA7 tools",       // outside the basic plane
      "bad \xFF\xFE bytes",           // not UTF-8 at all
  };
  std::set<std::string> made;
  for (const std::string& name : names) {
    const std::string utf8 = base + "/" + name;
    EXPECT_EQ(utf8Path(fsPath(utf8)), utf8) << name;
    std::error_code ec;
    ASSERT_TRUE(fs::create_directory(fsPath(utf8), ec)) << name << ": " << ec.message();
    EXPECT_TRUE(fs::is_directory(fsPath(utf8 + "/."), ec)) << name;
    made.insert(name);
  }
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(fsPath(base)))
    listed.insert(utf8Path(entry.path().filename()));
  EXPECT_EQ(listed, made);
  EXPECT_EQ(utf8Path(fsPath(base + "/" + names[1]).parent_path()), base);
}

}  // namespace
