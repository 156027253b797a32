// Console output. Everything the program prints goes to standard output. One overwritable
// progress line (carriage return, four spaces, a 74-character field) is kept with its own
// throttle under consoleMu; every other line is printed whole with printLine. Nothing here waits
// for the console: the bytes go to the writer thread (console_writer.h), which drops progress
// frames, and past a large bound lines too, rather than let a stuck console stall a job. Control
// characters in the text (C0, DEL, C1) are shown as "?" and bytes that are not UTF-8 as U+FFFD;
// the only control bytes written are the progress line's leading CR and the newlines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tw {

// Prints one line followed by a newline, without taking the progress lock.
void printLine(std::string_view line);
// Shows a download-progress line, at most one per second unless it holds "100.00%".
void consoleProgress(std::string_view line);
// Ends a pending progress line with a newline; otherwise writes nothing.
void consoleDone();
// Gives what is waiting for standard output up to limit to be written; true when all of it has
// been. For the way out of the program, which otherwise would cut it off.
bool flushConsole(std::chrono::milliseconds limit);

// Seams for tests: the clock and the sink that receives the bytes written (by printLine too),
// called at once by the printing thread instead of through the writer thread. Both calls also
// start the console afresh: no progress line pending, the throttle at zero. Call them only while
// no other thread writes to the console.
using ConsoleClock = std::function<std::chrono::steady_clock::time_point()>;
using ConsoleSink = std::function<void(std::string_view bytes)>;
void setConsoleForTest(ConsoleClock clock, ConsoleSink sink);
void resetConsoleForTest();

}  // namespace tw
