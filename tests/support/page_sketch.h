// The sketch the test page offers in its code box, as a user who presses Compile & Flash without
// editing it sends it: read from resources/page.html, its HTML entities undone.
#pragma once

#include <string>

namespace twtest {

// Empty when the page holds no code box.
std::string pageSketch();

}  // namespace twtest
