// The program's one job slot: held while a flash job runs, so that a second job is refused, with
// a lock of its own. main builds one and hands it to the flash handler, which takes and releases
// it, and to the status handler, which reads it.
#pragma once

#include "base/mutex.h"

namespace tw {

class JobSlot {
 public:
  // Test-and-set: true when the slot was free and is now held by the caller.
  bool tryTake() {
    MutexLock lock(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void release() {
    MutexLock lock(mu_);
    busy_ = false;
  }
  bool busy() const {
    MutexLock lock(mu_);
    return busy_;
  }

 private:
  mutable Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace tw
