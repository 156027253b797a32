// Where the host checks and the port-holder finder read the system (platform::SystemRoots):
// main takes the real roots from its Env once; tests hand in fixture trees with the same layout.
#pragma once

#include "platform/env.h"

namespace tw::doctor {

using SystemRoots = platform::SystemRoots;

}  // namespace tw::doctor
