/*
 * Builds each command as a list with one element per argument, so a path with spaces needs no
 * quoting; withConfig puts the configuration option before a finished command.
 */
#include "toolchain/cli_args.h"

namespace tw::cli {

// Copies the command, leaving the caller's unchanged: "c.yaml" with coreUpdateIndex() gives four
// elements, --config-file, c.yaml, core, update-index.
Args withConfig(const std::string& config, const Args& command) {
  Args args{"--config-file", config};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Args boardList() { return {"board", "list", "--format", "json"}; }
Args coreList() { return {"core", "list", "--format", "json"}; }
Args coreUpdateIndex() { return {"core", "update-index"}; }
Args coreInstall(const std::string& coreId) { return {"core", "install", coreId}; }
Args libUpdateIndex() { return {"lib", "update-index"}; }
Args libInstall(const std::string& name) { return {"lib", "install", name}; }

Args compile(const std::string& fqbn, const std::string& sketchDir) {
  return {"compile", "--fqbn", fqbn, sketchDir};
}

// All three parameters are strings, so the compiler cannot catch port and sketchDir passed in the
// wrong order.
Args upload(const std::string& fqbn, const std::string& port, const std::string& sketchDir) {
  return {"upload", "--fqbn", fqbn, "--port", port, sketchDir};
}

}  // namespace tw::cli
