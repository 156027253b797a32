#include "platform/console_mode.h"

namespace tw::platform {

// Terminals on POSIX systems have no quick-edit mode that could stall output.
void disableQuickEdit() {}

}  // namespace tw::platform
