// The one owner of the serial ports the program holds open: at most one monitor per port, and
// a port that an upload needs is handed over to it. main builds one PortOwner and gives it to the
// monitor handler and to the flash job; tests build their own. Every port is read and written on
// the owner's one I/O thread, so reading never blocks other work and a port's bytes wait in its
// monitor (bounded) until the monitor's handler takes them. All operations are thread-safe. The
// owner must outlive every PortReader it hands out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tw::serial {

struct OpenPort;
struct OwnerState;

// The reader of one open port, as the monitor's handler holds it: the bytes the owner's I/O
// thread read from the port, and why it ended. The port stays open until close() or until the
// owner or the port ends the monitor (the board unplugged, another monitor took the port, an
// upload needs it).
class PortReader {
 public:
  // Bytes read and not yet taken; at this many the port is not read until next() takes them, so
  // a client that stops reading stops the reading of this port only.
  static constexpr std::size_t kInboxLimit = 256 * 1024;

  struct Read {
    std::string bytes;                 // what arrived since the last call, oldest first
    std::optional<std::string> ended;  // once every byte was taken: why the monitor ended
  };

  PortReader(std::shared_ptr<OpenPort> port, std::shared_ptr<OwnerState> owner);
  // close().
  ~PortReader();
  PortReader(const PortReader&) = delete;
  PortReader& operator=(const PortReader&) = delete;

  // Waits until bytes have arrived, the monitor has ended, interrupt() was called, or until
  // has passed, whichever comes first.
  Read next(std::optional<std::chrono::steady_clock::time_point> until);
  // Makes the waiting next() and every later one return at once (the handler's context ended).
  void interrupt();
  // Closes the port and waits until it is closed. Later calls do nothing.
  void close();

 private:
  std::shared_ptr<OpenPort> port_;
  std::shared_ptr<OwnerState> owner_;
};

// Why a monitor could not be opened: the port is held by an upload (busy), or the sentence that
// tells the user what kept it from opening; inUse when the system said another program has it.
struct OpenRefusal {
  bool busy = false;
  std::string sentence;
  bool inUse = false;
};

// What became of a send: queued to be written, no monitor open on the port, or not queued because
// the board has not taken the bytes queued before it (none of this send's bytes go out).
enum class SendResult { queued, noMonitor, notReading };

class PortOwner {
 public:
  // Opens ports and starts the I/O thread through env, which must outlive the owner. Throws
  // std::system_error when the thread cannot be started.
  explicit PortOwner(platform::Env& env);
  // Closes every port, then stops the I/O thread.
  ~PortOwner();
  PortOwner(const PortOwner&) = delete;
  PortOwner& operator=(const PortOwner&) = delete;

  // Opens port at baud and hands out its reader, ending the monitor already open on it first (its
  // reason: another monitor took the port). Refused as busy while an upload holds the port.
  Result<std::shared_ptr<PortReader>, OpenRefusal> openReader(const std::string& port,
                                                              unsigned baud);

  // At most this many bytes wait to be written to one port; a send waits up to kSendWait for
  // room, in the order the sends came, and is refused without a byte queued when none comes.
  static constexpr std::size_t kOutboxLimit = 16 * 1024;
  static constexpr std::chrono::milliseconds kSendWait{2000};

  // Queues data to be written to the open monitor of port, after every byte queued before it.
  // The I/O thread writes it as fast as the board takes it.
  SendResult send(const std::string& port, std::string_view data);

  // What a flash job holds while it uploads to a port: no monitor opens on it meanwhile.
  class UploadHold {
   public:
    UploadHold(UploadHold&& other) noexcept;
    UploadHold& operator=(UploadHold&&) = delete;
    ~UploadHold();

   private:
    friend class PortOwner;
    UploadHold(std::shared_ptr<OwnerState> owner, std::string port);
    std::shared_ptr<OwnerState> owner_;
    std::string port_;
  };
  // Ends the monitor on port (its reason: an upload needs the port), waits until the port is
  // closed, and keeps new monitors off it until the hold goes.
  UploadHold holdForUpload(const std::string& port);

  // Closes every open port now, without a reason for their monitors (the program is stopping).
  void closeAll();

  // The reasons the owner or the port give a monitor for its end.
  static std::string unpluggedReason(const std::string& port);
  static std::string takenReason(const std::string& port);
  static std::string uploadReason(const std::string& port);

 private:
  platform::Env& env_;
  std::shared_ptr<OwnerState> state_;
};

}  // namespace tw::serial
