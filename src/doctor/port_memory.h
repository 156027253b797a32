// The ports of the last port listing, which the host checks look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tw::doctor {

// The ports of the last successful port listing, kept for the "ports-in-use" check. Any thread
// may call the members.
class PortMemory {
 public:
  void remember(std::vector<std::string> ports);
  std::vector<std::string> ports() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ports_;
};

}  // namespace tw::doctor
