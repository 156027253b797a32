// Stop signals and the process-wide treatment of broken pipes. The stop signals are interrupt
// (Ctrl+C), terminate, and on POSIX also hang-up (the terminal closed) and quit; on Windows the
// console's Ctrl+C, Ctrl+Break, close, log-off and shut-down events. Once installStopSignals has
// run they no longer end the process: the first one is kept for waitStopSignal (room for one),
// and later ones are absorbed.
#pragma once

namespace tw::platform {

// Makes a write to a closed pipe or socket fail with an error instead of ending the process,
// for every thread. Call first thing in main. Child processes start with the default action.
void ignoreBrokenPipe();

// Takes over the stop signals. Call once, from the main thread.
void installStopSignals();

// Blocks until the first stop signal has arrived (at once if it already has). One thread only.
void waitStopSignal();

}  // namespace tw::platform
