// The program's standard streams: raw writes to standard output and reading one line of
// standard input. Nothing here buffers, so each write reaches the console at once. Any thread
// may call these; a single write is passed to the system in one piece where it allows.
#pragma once

#include <string_view>

namespace tw::platform {

// Writes all bytes to standard output. Failures (a closed console, a broken pipe) are ignored.
void writeStdout(std::string_view bytes);
// The same for standard error.
void writeStderr(std::string_view bytes);

// Reads standard input up to and including the next line feed, or until end of input or a read
// error, and discards what was read.
void readStdinLine();

}  // namespace tw::platform
