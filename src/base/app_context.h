// The program's root cancellation context (appCtx). Start-up sets it before serving and only the
// stop sequence cancels it; every request context and every flash job's context descends from
// it. Readable from any thread.
#pragma once

#include "base/context.h"

namespace tw {

// The root context; a process-wide background context when start-up has set none (tests).
Context::Ptr appContext();
void setAppContext(Context::Ptr ctx);

}  // namespace tw
