// A look at the process table under a proc root (Linux): the process ids, a process's name
// (its comm) and parent, its folder of open files. Read on demand; a process that ends meanwhile
// reads as absent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "doctor/system_roots.h"

namespace tw::doctor {

class ProcTable {
 public:
  explicit ProcTable(const SystemRoots& roots) : roots_(&roots) {}

  // Every numeric entry of the proc root, ascending.
  std::vector<long> pids() const;
  // The process's comm without its newline; empty when it cannot be read.
  std::string name(long pid) const;
  // The process's parent id from its stat line; 0 when it cannot be read.
  long parent(long pid);
  // Whether pid is the program itself or one of its descendants.
  bool isSelfOrDescendant(long pid);
  std::string fdFolder(long pid) const;

 private:
  std::string folder(long pid) const;
  const SystemRoots* roots_;
  std::map<long, long> parents_;
};

}  // namespace tw::doctor
