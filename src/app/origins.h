// The web origins that may call the service: the hosted designer's two HTTPS origins (build
// settings) and the service's own two loopback origins, from which its test page calls. The
// route table hands them to the request guard.
#pragma once

#include <string>
#include <vector>

#include "service/guard.h"

namespace tw {

// The designer's origin, then its preview builds' origin.
std::vector<std::string> designerOrigins();
// "http://127.0.0.1:47210" and "http://localhost:47210".
std::vector<std::string> ownOrigins();

// The guard's policy: the designer's origins, whose requests events hears of, and the service's
// own; the service's two host names; the marker header, which a monitor's opening needs as a
// POST does; the test page as the one page other sites may link to.
GuardPolicy guardPolicy(GuardEvents events = {});

}  // namespace tw
