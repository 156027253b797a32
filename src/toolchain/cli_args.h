// Every Arduino CLI command line the program issues. No other module spells a CLI argument.
// Each command is preceded by "--config-file" and a configuration file path.
#pragma once

#include <string>
#include <vector>

namespace tw::cli {

using Args = std::vector<std::string>;

// "--config-file", config, then the command.
Args withConfig(const std::string& config, const Args& command);

Args boardList();                             // board list --format json
Args coreList();                              // core list --format json
Args coreUpdateIndex();                       // core update-index
Args coreInstall(const std::string& coreId);  // core install <id>
Args libUpdateIndex();                        // lib update-index
Args libInstall(const std::string& name);     // lib install <name>
Args compile(const std::string& fqbn, const std::string& sketchDir);
Args upload(const std::string& fqbn, const std::string& port, const std::string& sketchDir);

}  // namespace tw::cli
