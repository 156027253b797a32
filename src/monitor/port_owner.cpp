// The only file of the program that uses Boost.Asio's serial ports: the open ports, their reads
// and writes on the owner's I/O thread, and the map of which monitor holds which port.
#include "monitor/port_owner.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/serial.h"

namespace tw::serial {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a caller waits for the I/O thread to close a port or finish a write; it never
// blocks, so this only guards against a thread that is gone.
constexpr auto kIoWait = 10s;

struct OpenPort {
  OpenPort(asio::io_context& ioc, std::string port) : io(ioc), name(std::move(port)) {}

  asio::serial_port io;  // used on the I/O thread only once it is open
  const std::string name;
  std::array<char, 16 * 1024> buffer{};
  std::optional<platform::SerialSettings> saved;  // the settings before the open, put back on close

  Mutex sendMu ACQUIRED_BEFORE(mu);  // one send at a time, in the order callers come
  Mutex mu;
  CondVar changed;
  std::string inbox GUARDED_BY(mu);    // read and not yet taken
  bool paused GUARDED_BY(mu) = false;  // no read outstanding because the inbox is full
  bool closed GUARDED_BY(mu) = false;  // the port handle is closed
  bool interrupted GUARDED_BY(mu) = false;
  // Why the owner or the port ended the monitor.
  std::optional<std::string> ended GUARDED_BY(mu);
  std::string outbox GUARDED_BY(mu);        // queued by send() and not yet handed to a write
  std::size_t inFlight GUARDED_BY(mu) = 0;  // bytes of the write under way
  bool writing GUARDED_BY(mu) = false;      // a write is under way or about to start

  std::string sending;  // the I/O thread's: the bytes of the write under way

  // A reader has something to take: bytes, the end, or an interrupt.
  bool readable() const REQUIRES(mu) { return !inbox.empty() || closed || interrupted; }
  // A send of n bytes fits beside what waits to be written, or can no longer go.
  bool roomFor(std::size_t n) const REQUIRES(mu) {
    return closed || outbox.size() + inFlight + n <= PortOwner::kOutboxLimit;
  }
};

struct OwnerState {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;

  Mutex openMu ACQUIRED_BEFORE(mu);  // one open or upload hold at a time
  Mutex mu;
  std::map<std::string, std::shared_ptr<OpenPort>> monitors GUARDED_BY(mu);
  std::set<std::string> uploading GUARDED_BY(mu);

  // The monitor on port, taken out of the map, or null.
  std::shared_ptr<OpenPort> take(const std::string& port) EXCLUDES(mu) {
    MutexLock lock(mu);
    auto it = monitors.find(port);
    if (it == monitors.end()) return nullptr;
    auto p = std::move(it->second);
    monitors.erase(it);
    return p;
  }
  void forget(const std::shared_ptr<OpenPort>& p) EXCLUDES(mu) {
    MutexLock lock(mu);
    auto it = monitors.find(p->name);
    if (it != monitors.end() && it->second == p) monitors.erase(it);
  }
};

namespace {

void startRead(const std::shared_ptr<OpenPort>& p);

// The port's native handle (a descriptor, or a HANDLE on Windows) as the platform layer takes it.
template <class Native>
platform::SerialHandle toHandle(Native native) {
  if constexpr (std::is_pointer_v<Native>)
    return reinterpret_cast<platform::SerialHandle>(native);
  else
    return static_cast<platform::SerialHandle>(native);
}

// A platform handle as the serial port's native handle type.
template <class Native = asio::serial_port::native_handle_type>
Native fromHandle(platform::SerialHandle handle) {
  if constexpr (std::is_pointer_v<Native>)
    return reinterpret_cast<Native>(handle);
  else
    return static_cast<Native>(handle);
}

// Puts back the settings the port had before the open, lets go of it and closes its handle.
void closeHandle(OpenPort& p) {
  boost::system::error_code ignored;
  if (p.io.is_open()) {
    if (p.saved) platform::restoreSerial(toHandle(p.io.native_handle()), *p.saved);
    platform::releaseSerial(toHandle(p.io.native_handle()));
  }
  p.io.close(ignored);
}

// On the I/O thread: closes the port and wakes its handler; reason, when given and the
// monitor has none yet, is why it ended.
void closeNow(const std::shared_ptr<OpenPort>& p, std::optional<std::string> reason) {
  closeHandle(*p);
  MutexLock lock(p->mu);
  if (reason && !p->ended) p->ended = std::move(reason);
  p->closed = true;
  p->outbox.clear();
  p->changed.notifyAll();
}

// On the I/O thread: writes everything queued, one write at a time, until the outbox is empty.
void startWrite(const std::shared_ptr<OpenPort>& p) {
  {
    MutexLock lock(p->mu);
    if (p->closed || p->outbox.empty()) {
      p->writing = false;
      p->inFlight = 0;
      p->changed.notifyAll();
      return;
    }
    p->sending.swap(p->outbox);
    p->outbox.clear();
    p->inFlight = p->sending.size();
  }
  asio::async_write(p->io, asio::buffer(p->sending),
                    [p](const boost::system::error_code& ec, std::size_t) {
                      if (ec) {
                        // The port failed or closed: what was queued cannot go out.
                        MutexLock lock(p->mu);
                        p->outbox.clear();
                      }
                      startWrite(p);
                    });
}

void onRead(const std::shared_ptr<OpenPort>& p, const boost::system::error_code& ec,
            std::size_t n) {
  bool more = false;
  {
    MutexLock lock(p->mu);
    if (p->closed) return;
    p->inbox.append(p->buffer.data(), n);
    if (!ec) {
      more = p->inbox.size() < PortReader::kInboxLimit;
      p->paused = !more;
    }
    p->changed.notifyAll();
  }
  // End of input or a read error on an open port: the board has gone.
  if (ec) return closeNow(p, PortOwner::unpluggedReason(p->name));
  if (more) startRead(p);
}

void startRead(const std::shared_ptr<OpenPort>& p) {
  p->io.async_read_some(asio::buffer(p->buffer), [p](const boost::system::error_code& ec,
                                                     std::size_t n) { onRead(p, ec, n); });
}

// Any thread: has the I/O thread close the port, and waits until it is closed.
void closeAndWait(const std::shared_ptr<OpenPort>& p, OwnerState& owner,
                  std::optional<std::string> reason) {
  asio::post(owner.ioc,
             [p, reason = std::move(reason)]() mutable { closeNow(p, std::move(reason)); });
  const auto deadline = std::chrono::steady_clock::now() + kIoWait;
  MutexLock lock(p->mu);
  while (!p->closed)
    if (!p->changed.waitUntil(p->mu, deadline)) return;
}

}  // namespace

PortReader::PortReader(std::shared_ptr<OpenPort> port, std::shared_ptr<OwnerState> owner)
    : port_(std::move(port)), owner_(std::move(owner)) {}

PortReader::~PortReader() { close(); }

PortReader::Read PortReader::next(std::optional<std::chrono::steady_clock::time_point> until) {
  OpenPort& p = *port_;
  MutexLock lock(p.mu);
  while (!p.readable()) {
    if (!until)
      p.changed.wait(p.mu);
    else if (!p.changed.waitUntil(p.mu, *until))
      break;
  }
  Read read;
  read.bytes = std::move(p.inbox);
  p.inbox.clear();
  if (p.closed) {
    read.ended = p.ended.value_or("The monitor of " + p.name + " was closed.");
  } else if (p.paused && !read.bytes.empty()) {
    p.paused = false;
    asio::post(owner_->ioc, [port = port_] {
      if (!port->io.is_open()) return;
      startRead(port);
    });
  }
  return read;
}

void PortReader::interrupt() {
  MutexLock lock(port_->mu);
  port_->interrupted = true;
  port_->changed.notifyAll();
}

void PortReader::close() {
  bool closed;
  {
    MutexLock lock(port_->mu);
    closed = port_->closed;
  }
  owner_->forget(port_);
  if (!closed) closeAndWait(port_, *owner_, std::nullopt);
}

PortOwner::UploadHold::UploadHold(std::shared_ptr<OwnerState> owner, std::string port)
    : owner_(std::move(owner)), port_(std::move(port)) {}

PortOwner::UploadHold::UploadHold(UploadHold&& other) noexcept
    : owner_(std::move(other.owner_)), port_(std::move(other.port_)) {}

PortOwner::UploadHold::~UploadHold() {
  if (!owner_) return;
  MutexLock lock(owner_->mu);
  owner_->uploading.erase(port_);
}

PortOwner::PortOwner(platform::Env& env) : env_(env), state_(std::make_shared<OwnerState>()) {
  state_->thread = env_.startThread([s = state_.get()] { s->ioc.run(); });
}

PortOwner::~PortOwner() {
  closeAll();
  // The reads that the closes cut short complete first; then run() has nothing left and returns.
  state_->work.reset();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string PortOwner::unpluggedReason(const std::string& port) {
  return "The port " + port + " closed: the board was unplugged.";
}
std::string PortOwner::takenReason(const std::string& port) {
  return "Another monitor opened " + port + ", so this one closed.";
}
std::string PortOwner::uploadReason(const std::string& port) {
  return "An upload needs " + port + ", so the monitor closed.";
}

Result<std::shared_ptr<PortReader>, OpenRefusal> PortOwner::openReader(const std::string& port,
                                                                       unsigned baud) {
  OwnerState& s = *state_;
  MutexLock opening(s.openMu);
  {
    MutexLock lock(s.mu);
    if (s.uploading.count(port) != 0) return OpenRefusal{true, "busy"};
  }
  if (auto old = s.take(port)) closeAndWait(old, s, takenReason(port));

  // A shell's or this program's own terminal is never configured: it would be left without
  // echo and Ctrl+C.
  if (platform::isComputerTerminal(port))
    return OpenRefusal{false, platform::computerTerminalRefusal(port)};
  auto p = std::make_shared<OpenPort>(s.ioc, port);
  p->saved = platform::settingsBeforeOpen(port);
  auto opened = env_.openSerial(port);
  if (!opened)
    return OpenRefusal{false,
                       platform::serialOpenFailure(port, opened.error().code, opened.error().text),
                       platform::serialOpenInUse(opened.error().code)};
  boost::system::error_code ec;
  // The port is not shared yet, so it may be handed over on this thread.
  p->io.assign(fromHandle(*opened), ec);
  if (ec) {
    platform::closeSerial(*opened);
    return OpenRefusal{false, platform::serialOpenFailure(port, ec.value(), ec.message())};
  }
  if (Status set = platform::configureSerial(*opened, port, baud); !set) {
    closeHandle(*p);
    return OpenRefusal{false, set.error().text() + "."};
  }
  {
    MutexLock lock(s.mu);
    s.monitors[port] = p;
  }
  asio::post(s.ioc, [p] { startRead(p); });
  return std::make_shared<PortReader>(p, state_);
}

SendResult PortOwner::send(const std::string& port, std::string_view data) {
  std::shared_ptr<OpenPort> p;
  {
    MutexLock lock(state_->mu);
    auto it = state_->monitors.find(port);
    if (it != state_->monitors.end()) p = it->second;
  }
  if (!p) return SendResult::noMonitor;
  MutexLock sending(p->sendMu);
  MutexLock lock(p->mu);
  const auto deadline = std::chrono::steady_clock::now() + kSendWait;
  // A board that stopped reading leaves its outbox full: this send is refused whole rather
  // than answered later, or reported failed and written after all.
  while (!p->roomFor(data.size()))
    if (!p->changed.waitUntil(p->mu, deadline)) break;
  const bool room = p->roomFor(data.size());
  if (p->closed) return SendResult::noMonitor;
  if (!room) return SendResult::notReading;
  p->outbox.append(data);
  if (!p->writing) {
    p->writing = true;
    asio::post(state_->ioc, [p] { startWrite(p); });
  }
  return SendResult::queued;
}

PortOwner::UploadHold PortOwner::holdForUpload(const std::string& port) {
  OwnerState& s = *state_;
  MutexLock opening(s.openMu);
  {
    MutexLock lock(s.mu);
    s.uploading.insert(port);
  }
  if (auto old = s.take(port)) closeAndWait(old, s, uploadReason(port));
  return UploadHold(state_, port);
}

void PortOwner::closeAll() {
  std::vector<std::shared_ptr<OpenPort>> open;
  {
    MutexLock lock(state_->mu);
    for (auto& [name, p] : state_->monitors) open.push_back(p);
    state_->monitors.clear();
  }
  for (auto& p : open) closeAndWait(p, *state_, std::nullopt);
}

}  // namespace tw::serial
