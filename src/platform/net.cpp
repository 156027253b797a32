/*
 * Sleeps first, then doubles: 5, 10, 20 and so on to 640, then 1000 ms.
 */
#include "platform/net.h"

#include <algorithm>
#include <thread>

namespace tw::platform {

void AcceptPause::wait() {
  std::this_thread::sleep_for(next_);
  next_ = std::min(next_ * 2, kLast);
}

}  // namespace tw::platform
