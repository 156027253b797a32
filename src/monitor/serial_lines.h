// Cuts the bytes a serial port delivers into the lines a monitor shows, however the reads split
// them. A line ends at LF, CR LF or a lone CR (also when the CR and the LF come in separate
// reads); the end-of-line bytes are not part of it. A line longer than kMaxPiece bytes goes out
// in pieces of at most kMaxPiece bytes, cut between characters. A partial line can be taken as it
// is (the monitor does so once the board has been quiet for a while); a character whose bytes
// have not all arrived stays back for the next piece, and a line end right after a taken partial
// line adds no empty line. Bytes that are not UTF-8 pass through unchanged (the JSON writer turns
// them into U+FFFD). Pure and single-threaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::serial {

class LineSplitter {
 public:
  static constexpr std::size_t kMaxPiece = 4096;

  // Takes the next bytes and appends every line (or long-line piece) they complete to out.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // Whether takePartial would give something: the unfinished line holds a whole character.
  bool hasPartial() const;
  // Appends the unfinished line as it stands (up to its last whole character) to out.
  void takePartial(std::vector<std::string>& out);

 private:
  void endLine(std::vector<std::string>& out);
  // Sends the first pieces of kMaxPiece bytes while more than that of the first whole bytes of
  // the line wait; returns how many of those are left.
  std::size_t cutLong(std::vector<std::string>& out, std::size_t whole);

  std::string line_;
  bool afterCR_ = false;       // the last byte ended a line with CR: an LF now belongs to it
  bool partialTaken_ = false;  // part of the current line has gone out already
};

// The length of s without a UTF-8 character at its end whose bytes have not all arrived (a
// lead byte and fewer continuation bytes than it announces).
std::size_t wholeCharsLength(std::string_view s);

}  // namespace tw::serial
