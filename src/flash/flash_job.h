// POST /flash: one flash job per request, one job at a time in the whole program. The handler
// checks the request, takes the job slot, then runs the job in the request's own thread:
// Arduino CLI, board package, libraries, sketch folder, compile, upload. Progress and the
// result go back in the same response as the job event stream.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "flash/job_slot.h"
#include "base/result.h"
#include "console/console.h"
#include "doctor/upload_cause.h"
#include "monitor/port_owner.h"
#include "service/http.h"
#include "toolchain/layout.h"
#include "toolchain/toolchain.h"

namespace tw::flash {

// The stages "tools", "core" and "libraries" run under the job context (from the app's root
// context, so closing the page does not stop a download); "compile" and "upload" share the build
// context (from the request's context, so closing the page stops them).
inline constexpr std::chrono::hours kJobTimeout{3};
inline constexpr std::chrono::minutes kBuildTimeout{20};

struct JobSetup;

// The objects a flash job is built from, the same for "/flash" and "/flash-many": the job's CLI
// commands run through the toolchain; the slot keeps a second job out while one runs; the job is
// mirrored on the console; the job context hangs from appCtx. Before an upload the port owner
// closes a monitor open on the upload's port and keeps new ones off it until the upload has
// ended. holderOf, when set, names the program that holds a busy port in a failed upload's
// sentence. The toolchain, the slot, the console and the port owner must outlive the handler and
// its copies.
class JobHandlerBase {
 public:
  JobHandlerBase(Toolchain& toolchain, JobSlot& slot, Console& console, Context::Ptr appCtx,
                 serial::PortOwner& ports, doctor::HolderLookup holderOf = {})
      : toolchain_(&toolchain),
        slot_(&slot),
        console_(&console),
        appCtx_(std::move(appCtx)),
        ports_(&ports),
        holderOf_(std::move(holderOf)) {}

 protected:
  // The job's view of the objects above, for one request.
  JobSetup setup() const;
  JobSlot& slot() const { return *slot_; }

 private:
  Toolchain* toolchain_;
  JobSlot* slot_;
  Console* console_;
  Context::Ptr appCtx_;
  serial::PortOwner* ports_;
  doctor::HolderLookup holderOf_;
};

// The handler of "/flash". Whatever ends the job, a thread or a child that cannot be started
// included, the stream ends with exactly one done event and the slot is released. A failed
// upload's sentence comes from the uploader's last lines.
class FlashHandler : public JobHandlerBase {
 public:
  using JobHandlerBase::JobHandlerBase;
  void operator()(http::ResponseWriter& w, http::Request& r) const;
};

// Makes a fresh scratch folder dataDir/sketches/tw_XXXXXXXXXXXX (12 random lowercase hex
// digits), the sketch folder of the same name inside it, and the sketch file name.ino in that,
// holding exactly the bytes of code, through env. Returns the sketch folder; on failure nothing
// is left.
Result<std::string> sketchDir(const Layout& layout, std::string_view code, platform::Env& env);

// Removes the scratch folders that an earlier run left in dataDir/sketches (a run that was
// killed cannot clean up after itself). Only folders named as sketchDir names them ("tw_" and
// exactly 12 lowercase hex digits) are touched.
// Called at start, once the port is ours, so that no other copy's running job can lose its folder.
void removeLeftSketchFolders(const Layout& layout);

}  // namespace tw::flash
