// The ports of the last port listing, which the host checks look at.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"

namespace tw::doctor {

// The ports of the last successful port listing, kept for the "ports-in-use" check. Any thread
// may call the members.
class PortMemory {
 public:
  void remember(std::vector<std::string> ports) EXCLUDES(mu_);
  std::vector<std::string> ports() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> ports_ GUARDED_BY(mu_);
};

}  // namespace tw::doctor
