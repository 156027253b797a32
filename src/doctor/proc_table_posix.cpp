/*
 * Reads the process table from text files under the proc root, anew at each call except for parent
 * ids, which each ProcTable keeps once read. isSelfOrDescendant climbs through parent() until it
 * meets the program's own pid or runs out of parents.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "doctor/proc_table.h"

namespace tw::doctor {

std::string ProcTable::folder(long pid) const { return roots_->proc + "/" + std::to_string(pid); }

std::string ProcTable::fdFolder(long pid) const { return folder(pid) + "/fd"; }

std::vector<long> ProcTable::pids() const {
  std::vector<long> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(roots_->proc, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At most nine digits fit a 32-bit long, so std::stol cannot throw here.
    if (name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    out.push_back(std::stol(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ProcTable::name(long pid) const {
  std::ifstream in(folder(pid) + "/comm");
  std::string line;
  if (!std::getline(in, line)) return {};
  return line;
}

long ProcTable::parent(long pid) {
  if (auto known = parents_.find(pid); known != parents_.end()) return known->second;
  long ppid = 0;
  std::ifstream in(folder(pid) + "/stat");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string stat = buffer.str();
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the
  // last ')'.
  if (std::size_t close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    // For "42 (a) b) S 7" the rest is " S 7": state takes "S" and ppid 7.
    if (!(rest >> state >> ppid)) ppid = 0;
  }
  // A failed read is kept as 0 too, so that process has no parent for the life of this table.
  parents_[pid] = ppid;
  return ppid;
}

bool ProcTable::isSelfOrDescendant(long pid) {
  // Without an own pid no process counts as the program's, and the caller skips none.
  if (roots_->selfPid <= 0) return false;
  // The chain of parents is short; the bound only guards against a table that loops.
  for (int step = 0; step < 64 && pid > 0; ++step) {
    if (pid == roots_->selfPid) return true;
    pid = parent(pid);
  }
  return false;
}

}  // namespace tw::doctor
