// A pseudo-terminal pair as the board behind a serial port: the test holds the master side and
// the program opens the slave under a /dev name the port pattern takes (a link made for this
// test alone, removed when the board goes; links that killed test processes left are removed).
// Writes go to whoever has the port open; reads get what the program sent. Closing the master is
// unplugging the board.
#pragma once

#include <chrono>
#include <string>

namespace twtest {

class PtyBoard {
 public:
  PtyBoard();
  // Unplugs the board and removes the link.
  ~PtyBoard();
  PtyBoard(const PtyBoard&) = delete;
  PtyBoard& operator=(const PtyBoard&) = delete;

  // The name to open, "/dev/ttyTW..." (a link to the slave).
  const std::string& port() const { return port_; }
  // The slave's own name, "/dev/pts/N".
  const std::string& slave() const { return slave_; }

  // Writes all bytes to the program's side; false when it took nothing for limit.
  bool write(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until n bytes have arrived or the limit passes.
  std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether someone has the slave open: waits up to limit for it to become open (want true) or
  // closed (want false), and says whether it is so.
  bool waitOpen(bool want, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the master: the board is unplugged.
  void unplug();

 private:
  int master_ = -1;
  std::string slave_;
  std::string port_;
};

}  // namespace twtest
