// The upload's failure sentence from the uploader's own output, on real outputs of avrdude and
// esptool (as the Arduino CLI passes them on) and the serial errors of Linux and Windows.
#include "doctor/upload_cause.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::doctor::HostSystem;
using tw::doctor::PortHolder;
using tw::doctor::uploadFailureSentenceOn;

// The sentences are compared whole, so a change of wording in the product must be made here too.
// PORT in capitals marks where replacePort puts the port's name.
const std::string kNoPermission =
    "Tarnwick may not open PORT. Add yourself to the dialout group (sudo usermod -aG dialout "
    "$USER), log out and back in, then press Compile & Flash again.";
// The name and process number are those the lookup in EachRealOutputGetsItsSentence returns; the
// two must stay the same.
const std::string kInUseNamed =
    "PORT is in use by screen (process 4242). Close it, then press Compile & Flash again.";
// Expected when the port is busy but no lookup is given or it finds nobody.
const std::string kInUse =
    "PORT is in use by another program (a serial monitor, the Arduino IDE or a 3D-printer "
    "program). Close it, then press Compile & Flash again.";
const std::string kGone =
    "PORT is not there any more: the board was unplugged or came back on another port. Press "
    "Refresh, pick its port and try again.";
// Expected when esptool opened the port but failed to connect to the chip, whichever of the three
// reasons it gives.
const std::string kEspBoot =
    "The ESP32 on PORT did not enter upload mode. Hold its BOOT button, press Compile & Flash, "
    "and let go when the log shows Connecting.";
// Names the port twice, which is why replacePort has to loop.
const std::string kSilent =
    "The board on PORT did not answer the uploader. Check that Board matches the board on PORT "
    "(an older Nano needs its old-bootloader variant) and that nothing is wired to pins 0 and 1, "
    "then try again.";
// The fallback when no known cause is found in the output. It has no PORT in it, so some tests
// compare with it directly.
const std::string kOld =
    "Upload failed. Close Arduino IDE or any Serial Monitor using this port, check the cable, "
    "then try again. If it still fails on an ESP32, hold the BOOT button while it says "
    "Connecting.";

// Each pass replaces the first PORT left and searches again from the start, until none is found.
// The port must not contain PORT itself, or the loop would never end; names such as COM3 and
// /dev/ttyUSB0 are fine.
std::string replacePort(std::string text, const std::string& port) {
  for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, port);
  return text;
}

struct Case {
  const char* what;
  // Part of the input, because the same denied open means missing permission on Linux and a port
  // in use on Windows.
  HostSystem system;
  const char* port;
  std::vector<std::string> output;
  std::string sentence;  // with PORT for the port
};

// The CLI's own closing lines follow every uploader failure.
const std::string kCliEnd = "Failed uploading: uploading error: exit status 1";

// Some lines appear under several causes, so they cannot decide alone: esptool's "the port is busy
// or doesn't exist" comes with no permission, busy and unplugged, and avrdude 7's "unable to open
// programmer" with unplugged, not in sync and no permission. The line beside them tells which it
// is. The table copies the sentences and kCliEnd when it is built, so it must stay below them in
// this file.
const std::vector<Case> kCases = {
    {"avrdude, no permission",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude: ser_open(): can't open device \"/dev/ttyACM0\": Permission denied", kCliEnd},
     kNoPermission},
    {"esptool, no permission",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"esptool.py v4.5.1", "Serial port /dev/ttyUSB0",
      "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or doesn't exist.",
      "([Errno 13] could not open port /dev/ttyUSB0: [Errno 13] Permission denied: "
      "'/dev/ttyUSB0')",
      "Hint: Try to add user into dialout or uucp group.", kCliEnd},
     kNoPermission},
    {"avrdude, busy",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"avrdude: ser_open(): can't open device \"/dev/ttyUSB0\": Device or resource busy", kCliEnd},
     kInUseNamed},
    {"esptool, busy",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"esptool.py v4.5.1", "Serial port /dev/ttyUSB0",
      "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or doesn't exist.",
      "([Errno 16] could not open port /dev/ttyUSB0: [Errno 16] Device or resource busy: "
      "'/dev/ttyUSB0')",
      kCliEnd},
     kInUseNamed},
    {"avrdude on Windows, busy",
     HostSystem::windowsHost,
     "COM3",
     {"avrdude: ser_open(): can't open device \"\\\\.\\COM3\": Access is denied.", kCliEnd},
     kInUseNamed},
    // The PermissionError of a port in use on Windows is no matter of groups there.
    {"esptool on Windows, busy",
     HostSystem::windowsHost,
     "COM3",
     {"Serial port COM3",
      "A fatal error occurred: Could not open COM3, the port is busy or doesn't exist.",
      "(could not open port 'COM3': PermissionError(13, 'Access is denied.', None, 5))", kCliEnd},
     kInUseNamed},
    {"avrdude, unplugged",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"avrdude: ser_open(): can't open device \"/dev/ttyUSB0\": No such file or directory",
      kCliEnd},
     kGone},
    {"avrdude 7, unplugged",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"avrdude OS error: cannot open port /dev/ttyUSB0: No such file or directory",
      "avrdude error: unable to open programmer arduino on port /dev/ttyUSB0", kCliEnd},
     kGone},
    {"avrdude 7, Uno not in sync",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude error: programmer is not responding",
      "avrdude warning: attempt 1 of 10: not in sync: resp=0x00",
      "avrdude error: unable to open programmer arduino on port /dev/ttyACM0", kCliEnd},
     kSilent},
    {"avrdude 7, no permission",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude OS error: cannot open port /dev/ttyACM0: Permission denied",
      "avrdude error: unable to open programmer arduino on port /dev/ttyACM0", kCliEnd},
     kNoPermission},
    {"esptool on Windows, unplugged",
     HostSystem::windowsHost,
     "COM5",
     {"A fatal error occurred: Could not open COM5, the port is busy or doesn't exist.",
      "(could not open port 'COM5': FileNotFoundError(2, 'The system cannot find the file "
      "specified.', None, 2))",
      kCliEnd},
     kGone},
    {"avrdude on Windows, unplugged",
     HostSystem::windowsHost,
     "COM5",
     {"avrdude: ser_open(): can't open device \"\\\\.\\COM5\": The system cannot find the file "
      "specified.",
      kCliEnd},
     kGone},
    {"esptool, no serial data",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"Serial port /dev/ttyUSB0", "Connecting......................................",
      "A fatal error occurred: Failed to connect to ESP32: No serial data received.",
      "For troubleshooting steps visit: "
      "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html",
      kCliEnd},
     kEspBoot},
    {"esptool, wrong boot mode",
     HostSystem::linuxHost,
     "/dev/ttyUSB0",
     {"Connecting......................................",
      "A fatal error occurred: Failed to connect to ESP32: Wrong boot mode detected (0x13)! The "
      "chip needs to be in download mode.",
      kCliEnd},
     kEspBoot},
    {"esptool, packet header",
     HostSystem::windowsHost,
     "COM4",
     {"Connecting........_____....._____....._____",
      "A fatal error occurred: Failed to connect to ESP32: Timed out waiting for packet header",
      kCliEnd},
     kEspBoot},
    {"avrdude, Uno not in sync",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude: stk500_recv(): programmer is not responding",
      "avrdude: stk500_getsync() attempt 1 of 10: not in sync: resp=0x00",
      "avrdude: stk500_getsync() attempt 10 of 10: not in sync: resp=0x00", kCliEnd},
     kSilent},
    {"avrdude, Leonardo",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"Connecting to programmer: .avrdude: butterfly_recv(): programmer is not responding",
      kCliEnd},
     kSilent},
    {"avrdude, Mega",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude: stk500v2_ReceiveMessage(): timeout",
      "avrdude: stk500v2_getsync(): timeout communicating with programmer", kCliEnd},
     kSilent},
    {"avrdude, initialization",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude: initialization failed, rc=-1",
      "         Double check connections and try again, or use -F to override", kCliEnd},
     kSilent},
    {"avrdude, verification",
     HostSystem::linuxHost,
     "/dev/ttyACM0",
     {"avrdude: verification error, first mismatch at byte 0x0000", "         0x0c != 0xff",
      "avrdude: verification error; content mismatch", kCliEnd},
     kOld},
    {"no output at all", HostSystem::linuxHost, "/dev/ttyACM0", {}, kOld},
};

TEST(UploadCause, EachRealOutputGetsItsSentence) {
  // Every case gets this lookup, yet only the busy ones expect its name and number; the other
  // sentences must not mention a holder even when one could be found.
  auto holder = [](const std::string&) { return PortHolder{4242, "screen"}; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(uploadFailureSentenceOn(c.system, c.port, c.output, holder),
              replacePort(c.sentence, c.port));
  }
}

// A missing lookup and one that returns nothing must give the same sentence, so a caller may leave
// it out.
TEST(UploadCause, BusyPortWithoutAKnownHolder) {
  const std::vector<std::string> busy = {
      "avrdude: ser_open(): can't open device \"/dev/ttyUSB0\": Device or resource busy", kCliEnd};
  const std::string unnamed = replacePort(kInUse, "/dev/ttyUSB0");
  EXPECT_EQ(uploadFailureSentenceOn(HostSystem::linuxHost, "/dev/ttyUSB0", busy, {}), unnamed);
  EXPECT_EQ(uploadFailureSentenceOn(HostSystem::linuxHost, "/dev/ttyUSB0", busy,
                                    [](const std::string&) { return std::nullopt; }),
            unnamed);
  // The lookup is asked about the upload's own port.
  std::string asked;
  (void)uploadFailureSentenceOn(HostSystem::linuxHost, "/dev/ttyUSB0", busy,
                                [&](const std::string& port) {
                                  asked = port;
                                  return std::nullopt;
                                });
  EXPECT_EQ(asked, "/dev/ttyUSB0");
}

TEST(UploadCause, OnLinuxADeniedOpenIsAMatterOfGroups) {
  // esptool's Windows wording of a busy port, seen on Linux, reads as missing permission: the
  // permission rule comes first there.
  const std::vector<std::string> out = {
      "(could not open port 'COM3': PermissionError(13, 'Access is denied.', None, 5))"};
  // The counterpart is "esptool on Windows, busy" in kCases: the same PermissionError text there
  // gives the in-use sentence, so the order of these rules depends on the system.
  EXPECT_EQ(uploadFailureSentenceOn(HostSystem::linuxHost, "COM3", out, {}),
            replacePort(kNoPermission, "COM3"));
}

TEST(UploadCause, OnlyTheLastFortyLinesCount) {
  // The line that names the cause comes first, so it is the oldest and the first to fall out of
  // the window.
  std::vector<std::string> out = {
      "avrdude: ser_open(): can't open device \"/dev/ttyUSB0\": Device or resource busy"};
  // With these 39 lines the output is exactly 40 long, and the busy line is the last one still
  // counted.
  for (int i = 0; i < 39; ++i) out.push_back("Writing | ################ | 100% 0.10s");
  EXPECT_EQ(uploadFailureSentenceOn(HostSystem::linuxHost, "/dev/ttyUSB0", out, {}),
            replacePort(kInUse, "/dev/ttyUSB0"));
  // The 41st line pushes the busy line out of the window. What remains names no cause, so the
  // result falls back to kOld.
  out.push_back("avrdude done.  Thank you.");
  EXPECT_EQ(uploadFailureSentenceOn(HostSystem::linuxHost, "/dev/ttyUSB0", out, {}), kOld);
}

// The first output has "could not open port" with error 22 and must fall back to kOld, not claim
// that the board was unplugged.
TEST(UploadCause, GoneNeedsBothTextsOfTheSplitForm) {
  // "could not open port" names no cause alone; with errno 2 it is a port that went.
  EXPECT_EQ(
      uploadFailureSentenceOn(HostSystem::linuxHost, "COM7",
                              {"could not open port 'COM7': OSError(22, 'x', None, 433)"}, {}),
      kOld);
  // Here "[Errno 2]" stands in the same line, and the two texts are enough without the usual "No
  // such file or directory".
  EXPECT_EQ(uploadFailureSentenceOn(HostSystem::linuxHost, "/dev/ttyUSB1",
                                    {"could not open port /dev/ttyUSB1: [Errno 2] gone"}, {}),
            replacePort(kGone, "/dev/ttyUSB1"));
}

// The monitor has its own closing words, "then open the monitor again". Without a holder the
// sentence says just "another program" and leaves out the examples that the upload's sentence
// lists.
TEST(UploadCause, MonitorInUseSentence) {
  EXPECT_EQ(tw::doctor::monitorInUseSentence("/dev/ttyACM0", PortHolder{77, "minicom"}),
            "/dev/ttyACM0 is in use by minicom (process 77). Close it, then open the monitor "
            "again.");
  EXPECT_EQ(tw::doctor::monitorInUseSentence("COM3", std::nullopt),
            "COM3 is in use by another program. Close it, then open the monitor again.");
}

}  // namespace
