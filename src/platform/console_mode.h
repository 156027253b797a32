// The console window's input mode. On Windows, quick-edit mode lets a stray click freeze the
// program's output until a key is pressed, so start-up switches it off; other systems have no
// such mode. Called once by the main thread.
#pragma once

namespace tw::platform {

// Turns quick-edit off for standard input when it is a console; otherwise, and on any failure,
// changes nothing. Prints nothing.
void disableQuickEdit();

}  // namespace tw::platform
