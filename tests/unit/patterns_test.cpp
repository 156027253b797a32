// The serial port pattern: what a job may upload to.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "toolchain/patterns.h"

// The limits show in pairs: COM123 passes and COM1234 does not, nine digits pass after /dev/pts/
// and ten do not. Lower-case com3 is refused as well.
TEST(PortPattern, AcceptsSerialNamesAndLinuxPseudoTerminalsOnly) {
  struct Case {
    std::string port;
    bool ok;
  };
  // The cases count on a match of the whole text: a search within it would find a good name in "
  // /dev/pts/1", in "/dev/pts/1/2" and in the one with a newline at its end.
  const Case cases[] = {
      {"COM3", true},
      {"COM123", true},
      {"COM1234", false},
      {"com3", false},
      {"/dev/ttyUSB0", true},
      {"/dev/ttyACM0", true},
      {"/dev/tty.usbserial-1420", true},
      {"/dev/serial/by-id/x", false},
      {"/dev/", false},
      // A pseudo-terminal: "/dev/pts/" and digits, nothing else.
      {"/dev/pts/0", true},
      {"/dev/pts/17", true},
      {"/dev/pts/123456789", true},
      {"/dev/pts/1234567890", false},
      {"/dev/pts/", false},
      {"/dev/pts/x", false},
      {"/dev/pts/1a", false},
      {"/dev/pts/1.2", false},
      {"/dev/pts/..", false},
      {"/dev/pts/../sda", false},
      {"/dev/pts/1/2", false},
      {"/dev/pts/1/", false},
      {"/dev/pts//1", false},
      {"/dev/ptsx/1", false},
      {"/dev/pts/1\n", false},
      {" /dev/pts/1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RE2::FullMatch(c.port, tw::patterns().port), c.ok) << c.port;
}
