// The one program-wide flag that is true while a flash job runs, with a lock of its own. The
// flash job takes and clears it; the status route reads it.
#pragma once

#include <mutex>

namespace tw {

class BusyFlag {
 public:
  // Test-and-set: true when the flag was clear and is now held by the caller.
  bool tryTake() {
    std::lock_guard lock(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void clear() {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  bool get() const {
    std::lock_guard lock(mu_);
    return busy_;
  }

 private:
  mutable std::mutex mu_;
  bool busy_ = false;
};

BusyFlag& busy();

}  // namespace tw
