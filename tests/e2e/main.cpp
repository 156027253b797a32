// The end-to-end tests' main: each test process gets a loopback of its own when it may, so that
// the copies of the program that different tests start on port 47210 never meet and ctest can run
// the tests side by side; otherwise they take turns through the machine-wide lock.
#include <gtest/gtest.h>

#include "support/app_process.h"

int main(int argc, char** argv) {
  twtest::enterOwnLoopback();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
