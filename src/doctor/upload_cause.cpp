/*
 * Turns an uploader's last lines into one sentence for the user. uploadFailureSentenceOn joins the
 * lines in lower case, walks the table from causes() in order, and the first cause with a matching
 * sign builds the sentence. Only inUse calls the holder lookup, so that search runs just when the
 * output shows a busy port. The place of a row matters, since an earlier match hides the later
 * ones.
 */
#include "doctor/upload_cause.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace tw::doctor {

// Calling an empty std::function throws, so a missing lookup is answered here.
std::optional<PortHolder> lookUpHolder(const HolderLookup& holderOf, const std::string& port) {
  if (!holderOf) return std::nullopt;
  return holderOf(port);
}

std::string heldBy(const std::string& port, const PortHolder& holder) {
  return port + " is in use by " + holder.name + " (process " + std::to_string(holder.pid) + ")";
}

namespace {

constexpr std::size_t kLinesLookedAt = 40;

// What the sentence of a cause is built from.
using SentenceFn = std::string (*)(const std::string& port, const HolderLookup& holderOf);

// One cause: it matches when any of its signs is in the output; a sign is one or more texts
// (lower case) that must all be there.
struct Cause {
  bool linuxOnly;
  // The outer list means "or", the inner one "and": {"could not open port", "errno 2"} needs both
  // texts, in any order and not necessarily on the same line.
  std::vector<std::vector<std::string_view>> signs;
  SentenceFn sentence;
};

std::string noPermission(const std::string& port, const HolderLookup&) {
  return "Tarnwick may not open " + port +
         ". Add yourself to the dialout group (sudo usermod -aG dialout $USER), log out and back "
         "in, then press Compile & Flash again.";
}

// The lookup runs after the upload has failed, so a program that has let go of the port by then is
// not found and the general wording is used.
std::string inUse(const std::string& port, const HolderLookup& holderOf) {
  if (std::optional<PortHolder> holder = lookUpHolder(holderOf, port))
    return heldBy(port, *holder) + ". Close it, then press Compile & Flash again.";
  return port +
         " is in use by another program (a serial monitor, the Arduino IDE or a 3D-printer "
         "program). Close it, then press Compile & Flash again.";
}

std::string gone(const std::string& port, const HolderLookup&) {
  return port +
         " is not there any more: the board was unplugged or came back on another port. Press "
         "Refresh, pick its port and try again.";
}

std::string espNotInUploadMode(const std::string& port, const HolderLookup&) {
  return "The ESP32 on " + port +
         " did not enter upload mode. Hold its BOOT button, press Compile & Flash, and let go "
         "when the log shows Connecting.";
}

std::string boardSilent(const std::string& port, const HolderLookup&) {
  return "The board on " + port +
         " did not answer the uploader. Check that Board matches the board on " + port +
         " (an older Nano needs its old-bootloader variant) and that nothing is wired to pins 0 "
         "and 1, then try again.";
}

// The causes in the order they are tried. A new cause is one line here.
const std::vector<Cause>& causes() {
  // Built once, on the first call; C++ makes that safe when several upload threads fail together.
  // The string_views point at literals, which live as long as the program.
  static const std::vector<Cause> table = {
      {true, {{"permission denied"}, {"permissionerror"}, {"errno 13"}}, noPermission},
      {false, {{"resource busy"}, {"errno 16"}, {"access is denied"}}, inUse},
      {false,
       {{"no such file or directory"},
        {"filenotfounderror"},
        {"cannot find the file specified"},
        {"could not open port", "errno 2"}},
       gone},
      {false,
       {{"failed to connect to esp"},
        {"no serial data received"},
        {"wrong boot mode"},
        {"timed out waiting for packet header"}},
       espNotInUploadMode},
      {false,
       {{"not in sync"},
        {"not responding"},
        {"stk500"},
        {"butterfly_recv"},
        {"initialization failed"}},
       boardSilent},
  };
  return table;
}

}  // namespace

const char* const kUploadFailedSentence =
    "Upload failed. Close Arduino IDE or any Serial Monitor using this port, check the cable, "
    "then try again. If it still fails on an ESP32, hold the BOOT button while it says "
    "Connecting.";

std::string uploadFailureSentenceOn(HostSystem system, const std::string& port,
                                    const std::vector<std::string>& lastLines,
                                    const HolderLookup& holderOf) {
  std::string output;
  const std::size_t first =
      lastLines.size() > kLinesLookedAt ? lastLines.size() - kLinesLookedAt : 0;
  for (std::size_t i = first; i < lastLines.size(); ++i) {
    output += asciiLower(lastLines[i]);
    // The newline keeps a text from matching across the end of one line and the start of the next.
    output += '\n';
  }
  for (const Cause& cause : causes()) {
    // Output with both "PermissionError" and "Access is denied" matches the first row on Linux; on
    // Windows that row is passed over and the same output reaches inUse.
    if (cause.linuxOnly && system != HostSystem::linuxHost) continue;
    // A cause with no signs never matches, but an empty sign inside the list would match every
    // output, because all_of is true for an empty range.
    const bool shown = std::any_of(cause.signs.begin(), cause.signs.end(), [&](const auto& sign) {
      return std::all_of(sign.begin(), sign.end(), [&](std::string_view text) {
        return output.find(text) != std::string::npos;
      });
    });
    if (shown) return cause.sentence(port, holderOf);
  }
  // Empty lastLines also end here, as no text is found in an empty output.
  return kUploadFailedSentence;
}

std::string uploadFailureSentence(const std::string& port,
                                  const std::vector<std::string>& lastLines,
                                  const HolderLookup& holderOf) {
#ifdef _WIN32
  constexpr HostSystem here = HostSystem::windowsHost;
#else
  constexpr HostSystem here = HostSystem::linuxHost;
#endif
  return uploadFailureSentenceOn(here, port, lastLines, holderOf);
}

// Takes a holder that was already looked up, so it does no search of its own.
std::string monitorInUseSentence(const std::string& port, const std::optional<PortHolder>& holder) {
  if (holder) return heldBy(port, *holder) + ". Close it, then open the monitor again.";
  return port + " is in use by another program. Close it, then open the monitor again.";
}

}  // namespace tw::doctor
