// Why an upload failed, read from the uploader's own last lines: one table of causes, each with
// the texts that show it and the sentence that tells the user what to do. The first cause whose
// texts appear wins; a failure that matches none gets the general sentence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::doctor {

// A process that holds a serial port open.
struct PortHolder {
  long pid = 0;
  std::string name;
};

// Who holds a port, when that is known; empty when no visible process does.
using HolderLookup = std::function<std::optional<PortHolder>(const std::string& port)>;

// holderOf's answer for port; nothing when there is no lookup.
std::optional<PortHolder> lookUpHolder(const HolderLookup& holderOf, const std::string& port);
// "PORT is in use by NAME (process N)": how every sentence that names a port's holder begins.
std::string heldBy(const std::string& port, const PortHolder& holder);

// The sentence of an upload failure that no cause explains.
extern const char* const kUploadFailedSentence;

// The failure sentence of an upload to port whose uploader printed lastLines (its last lines,
// oldest first; at most the last 40 are looked at), compared without regard to ASCII case.
// holderOf, when set, is asked for the port's holder when the port was found in use.
std::string uploadFailureSentence(const std::string& port,
                                  const std::vector<std::string>& lastLines,
                                  const HolderLookup& holderOf);

// The same for the uploader's output on another system: the "permission denied" forms name the
// dialout group only on Linux; on Windows a denied open means another program has the port.
enum class HostSystem { linuxHost, windowsHost };
std::string uploadFailureSentenceOn(HostSystem system, const std::string& port,
                                    const std::vector<std::string>& lastLines,
                                    const HolderLookup& holderOf);

// The serial monitor's sentence for a port that another program holds.
std::string monitorInUseSentence(const std::string& port, const std::optional<PortHolder>& holder);

}  // namespace tw::doctor
