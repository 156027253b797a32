#include "toolchain/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/test_layout.h"

namespace fs = std::filesystem;
using twtest::readFile;
using twtest::TempDir;
using twtest::writeFile;

namespace {

// Restores the environment variables that a test changes.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"TARNWICK_DIR", "TARNWICK_IDE_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : env_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  static void setEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
  }

  // The layout with the given data folder and IDE folder, as resolution makes it.
  static tw::Layout layoutFor(const std::string& dataDir, const std::string& ideDir) {
    setEnv("TARNWICK_DIR", dataDir);
    setEnv("TARNWICK_IDE_DIR", ideDir);
    return tw::resolveLayout();
  }

 private:
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(LayoutTest, ConfigTextIsTheNineLinesWithForwardSlashes) {
  const tw::Layout layout = layoutFor("/srv/tw", "none");
  EXPECT_EQ(tw::configText(layout, "/srv/tw/arduino15"),
            "board_manager:\n"
            "  additional_urls:\n"
            "    - https://espressif.github.io/arduino-esp32/package_esp32_index.json\n"
            "directories:\n"
            "  data: \"/srv/tw/arduino15\"\n"
            "  downloads: \"/srv/tw/downloads\"\n"
            "  user: \"/srv/tw/Arduino\"\n"
            "library:\n"
            "  enable_unsafe_install: false\n");
  // Backslashes become forward slashes, a trailing one included; nothing else is escaped.
  struct Case {
    const char* dataFolder;
    const char* written;
  };
  for (Case c : {Case{"D:\\Tools\\Arduino15\\", "D:/Tools/Arduino15/"},
                 Case{"C:\\Users\\u1\\AppData\\Local\\Tarnwick\\arduino15",
                      "C:/Users/u1/AppData/Local/Tarnwick/arduino15"},
                 Case{"/a \"b\"/c$d", "/a \"b\"/c$d"}}) {
    SCOPED_TRACE(c.dataFolder);
    EXPECT_EQ(twtest::configSettings(tw::configText(layout, c.dataFolder)),
              twtest::expectedConfig(c.written, "/srv/tw/downloads", "/srv/tw/Arduino"));
  }
  // The downloads and user folders come from the data folder, whose own backslashes turn too.
  tw::Layout windows;
  windows.dataDir = "C:\\Users\\u1\\AppData\\Local\\Tarnwick";
  EXPECT_EQ(twtest::configSettings(tw::configText(windows, "x")),
            twtest::expectedConfig("x", "C:/Users/u1/AppData/Local/Tarnwick/downloads",
                                   "C:/Users/u1/AppData/Local/Tarnwick/Arduino"));
}

TEST_F(LayoutTest, ResolvesFromTheEnvironmentKeepingValuesUnchanged) {
  struct Case {
    std::string dataEnv, ideEnv;
    std::string dataDir, cliPath, cliConfig, ideConfig, ideDir;
  };
  // A relative data folder is resolved against the working folder; it is shown as given.
  const std::string cwd = fs::current_path().string();
  const Case cases[] = {
      {"/srv/tw", "/opt/ide", "/srv/tw", "/srv/tw/bin/arduino-cli", "/srv/tw/arduino-cli.yaml",
       "/srv/tw/arduino-cli-ide.yaml", "/opt/ide"},
      // Trailing and doubled separators, "." and "..": kept in the values themselves, cleaned in
      // every path joined from them.
      {"/srv//tw/", "/opt/ide/", "/srv//tw/", "/srv/tw/bin/arduino-cli", "/srv/tw/arduino-cli.yaml",
       "/srv/tw/arduino-cli-ide.yaml", "/opt/ide/"},
      {"/srv/./x/../tw", "none", "/srv/./x/../tw", "/srv/tw/bin/arduino-cli",
       "/srv/tw/arduino-cli.yaml", "/srv/tw/arduino-cli-ide.yaml", "none"},
      {"rel/tw", "None", cwd + "/rel/tw", cwd + "/rel/tw/bin/arduino-cli",
       cwd + "/rel/tw/arduino-cli.yaml", cwd + "/rel/tw/arduino-cli-ide.yaml", "None"},
      {"-tw", "none", cwd + "/-tw", cwd + "/-tw/bin/arduino-cli", cwd + "/-tw/arduino-cli.yaml",
       cwd + "/-tw/arduino-cli-ide.yaml", "none"},
      {"./x/../-tw/", "none", cwd + "/-tw", cwd + "/-tw/bin/arduino-cli",
       cwd + "/-tw/arduino-cli.yaml", cwd + "/-tw/arduino-cli-ide.yaml", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataEnv);
    tw::Layout p = layoutFor(c.dataEnv, c.ideEnv);
    EXPECT_EQ(p.shownDataDir, c.dataEnv);
    EXPECT_EQ(p.dataDir, c.dataDir);
    EXPECT_EQ(p.cliPath, c.cliPath);
    EXPECT_EQ(p.cliConfig, c.cliConfig);
    EXPECT_EQ(p.ideConfig, c.ideConfig);
    EXPECT_EQ(p.ideDir, c.ideDir);
  }
}

TEST_F(LayoutTest, EmptyVariablesFallBackToTheUserFolders) {
  setEnv("TARNWICK_DIR", "");
  setEnv("TARNWICK_IDE_DIR", "");
  setEnv("XDG_CACHE_HOME", "/cache/u1/");
  setEnv("HOME", "/home/u1");
  tw::Layout p = tw::resolveLayout();
  EXPECT_EQ(p.dataDir, "/cache/u1/Tarnwick");
  EXPECT_EQ(p.cliPath, "/cache/u1/Tarnwick/bin/arduino-cli");
  EXPECT_EQ(p.ideDir, "/home/u1/.arduino15");
  ::unsetenv("TARNWICK_DIR");
  ::unsetenv("TARNWICK_IDE_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  p = tw::resolveLayout();
  EXPECT_EQ(p.dataDir, "/home/u1/.cache/Tarnwick");
  EXPECT_EQ(p.ideDir, "/home/u1/.arduino15");
}

TEST_F(LayoutTest, WritesBothFilesOnlyWhileReuseIsOn) {
  TempDir dir;
  struct Case {
    std::string ideDir;
    bool ideWritten;
  };
  // A folder that does not exist still gets its file; "None" is a folder name, not the switch.
  const Case cases[] = {{"/no/such/ide", true}, {"None", true}, {"none", false}, {"", false}};
  for (const auto& c : cases) {
    fs::remove(dir / "arduino-cli.yaml");
    fs::remove(dir / "arduino-cli-ide.yaml");
    tw::Layout p = layoutFor(dir.str(), "");
    p.ideDir = c.ideDir;
    tw::writeConfig(p, tw::platform::realEnv());
    EXPECT_EQ(readFile(dir / "arduino-cli.yaml"), tw::configText(p, dir.str() + "/arduino15"))
        << c.ideDir;
    EXPECT_EQ(fs::exists(dir / "arduino-cli-ide.yaml"), c.ideWritten) << c.ideDir;
    if (c.ideWritten) {
      EXPECT_EQ(readFile(dir / "arduino-cli-ide.yaml"), tw::configText(p, c.ideDir));
    }
  }
}

TEST_F(LayoutTest, WriteConfigReplacesOldContentAndLeavesAStaleIdeFileAlone) {
  TempDir dir;
  writeFile(dir / "arduino-cli.yaml", std::string(5000, '#'));
  writeFile(dir / "arduino-cli-ide.yaml", "left from an earlier start\n");
  ::umask(022);
  const tw::Layout p = layoutFor(dir.str(), "none");
  tw::writeConfig(p, tw::platform::realEnv());
  EXPECT_EQ(readFile(dir / "arduino-cli.yaml"), tw::configText(p, dir.str() + "/arduino15"));
  EXPECT_EQ(readFile(dir / "arduino-cli-ide.yaml"), "left from an earlier start\n");

  fs::remove(dir / "arduino-cli.yaml");
  tw::writeConfig(p, tw::platform::realEnv());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "arduino-cli.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LayoutTest, WriteConfigIgnoresAFolderItCannotWriteTo) {
  TempDir dir;
  writeFile(dir / "file", "x");
  // Must neither crash nor create anything.
  tw::writeConfig(layoutFor((dir / "file" / "below").string(), "/opt/ide"),
                  tw::platform::realEnv());
  EXPECT_FALSE(fs::exists(dir / "file" / "below"));
}

TEST(CoreOf, TakesVendorAndArchitecture) {
  EXPECT_EQ(tw::coreOf("esp32:esp32:esp32:FlashSize=4M"), "esp32:esp32");
  EXPECT_EQ(tw::coreOf("arduino:avr:uno"), "arduino:avr");
  EXPECT_EQ(tw::coreOf("arduino:avr"), "arduino:avr");
}

TEST_F(LayoutTest, IdeHasCoreLooksForAVersionFolderWithPlatformTxt) {
  TempDir ide;
  fs::path hw = ide / "packages";
  writeFile(hw / "esp32" / "hardware" / "esp32" / "3.0.7" / "platform.txt", "name=ESP32\n");
  // Version folders without platform.txt, and files only: not installed.
  fs::create_directories(hw / "arduino" / "hardware" / "avr" / "1.8.6");
  writeFile(hw / "arduino" / "hardware" / "avr" / "1.8.5" / "boards.txt", "");
  writeFile(hw / "rp" / "hardware" / "rp2040" / "platform.txt", "");
  writeFile(hw / "rp" / "hardware" / "rp2040" / "notes", "");
  // A version folder reached through a link, and one whose platform.txt is a link.
  writeFile(ide / "elsewhere" / "2.0" / "platform.txt", "");
  fs::create_directories(hw / "linked" / "hardware");
  fs::create_directory_symlink(ide / "elsewhere", hw / "linked" / "hardware" / "arch");
  fs::create_directories(hw / "viafile" / "hardware" / "arch" / "1.0");
  fs::create_symlink(ide / "elsewhere" / "2.0" / "platform.txt",
                     hw / "viafile" / "hardware" / "arch" / "1.0" / "platform.txt");
  // A dangling link counts as missing.
  fs::create_directories(hw / "dangling" / "hardware" / "arch" / "1.0");
  fs::create_symlink(ide / "nothing-here",
                     hw / "dangling" / "hardware" / "arch" / "1.0" / "platform.txt");
  // The arch "folder" is a file.
  writeFile(hw / "flat" / "hardware" / "arch", "");

  const tw::Layout p = layoutFor("/srv/tw", ide.str());
  struct Case {
    const char* core;
    bool installed;
  };
  const Case cases[] = {
      {"esp32:esp32", true}, {"arduino:avr", false},  {"rp:rp2040", false},
      {"linked:arch", true}, {"viafile:arch", true},  {"dangling:arch", false},
      {"flat:arch", false},  {"missing:core", false}, {"esp32", false},
      {"esp32:esp3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::ideHasCore(p, c.core), c.installed) << c.core;

  EXPECT_EQ(tw::cfgFor(p, "esp32:esp32:esp32"), p.ideConfig);
  EXPECT_EQ(tw::cfgFor(p, "esp32:esp32:esp32:PartitionScheme=huge_app"), p.ideConfig);
  EXPECT_EQ(tw::cfgFor(p, "arduino:avr:uno"), p.cliConfig);

  // Asked afresh each time: removing the package switches back at once.
  fs::remove_all(hw / "esp32");
  EXPECT_EQ(tw::cfgFor(p, "esp32:esp32:esp32"), p.cliConfig);
}

TEST_F(LayoutTest, ReuseOffMeansTheOwnConfigurationForEveryBoard) {
  TempDir ide;
  writeFile(ide / "packages" / "esp32" / "hardware" / "esp32" / "3.0.7" / "platform.txt", "");
  // "none" switches reuse off; the same word with a capital is an (absent) folder.
  for (const char* off : {"none", "None"}) {
    const tw::Layout p = layoutFor("/srv/tw", off);
    EXPECT_FALSE(tw::ideHasCore(p, "esp32:esp32")) << off;
    EXPECT_EQ(tw::cfgFor(p, "esp32:esp32:esp32"), p.cliConfig) << off;
  }
  tw::Layout p = layoutFor("/srv/tw", ide.str());
  p.ideDir = "";
  EXPECT_FALSE(tw::ideHasCore(p, "esp32:esp32"));
}

}  // namespace
