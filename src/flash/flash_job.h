// POST /flash: one flash job per request, one job at a time in the whole program. The handler
// checks the request, takes the busy flag, then runs the job in the request's own thread:
// Arduino CLI, board package, libraries, sketch folder, compile, upload. Progress and the
// result go back in the same response as the job event stream.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"
#include "service/http.h"

namespace tw::flash {

// The stages "tools", "core" and "libraries" run under the job context (from the app's root
// context, so closing the page does not stop a download); "compile" and "upload" share the build
// context (from the request's context, so closing the page stops them).
inline constexpr std::chrono::hours kJobTimeout{3};
inline constexpr std::chrono::minutes kBuildTimeout{20};

void handleFlash(http::ResponseWriter& w, http::Request& r);

// handleFlash with the launcher that starts the job's CLI commands and their watchdogs
// (handleFlash passes the system's). Whatever ends the job, a thread or a child that cannot be
// started included, the stream ends with exactly one done event and busy is cleared.
void handleFlashWith(http::ResponseWriter& w, http::Request& r, const platform::Launcher& launch);

// Makes a fresh scratch folder dataDir/sketches/tw_XXXXXXXXXXXX (12 random lowercase hex
// digits), the sketch folder of the same name inside it, and the sketch file name.ino in that,
// holding exactly the bytes of code. Returns the sketch folder; on failure nothing is left.
Result<std::string> sketchDir(std::string_view code);

// Removes the scratch folders that an earlier run left in dataDir/sketches (a run that was
// killed cannot clean up after itself). Only folders named as sketchDir names them ("tw_" and
// exactly 12 lowercase hex digits) are touched.
// Called at start, once the port is ours, so that no other copy's running job can lose its folder.
void removeLeftSketchFolders();

}  // namespace tw::flash
