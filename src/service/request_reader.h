// One HTTP/1.1 request read with Beast's request parser as its bytes arrive: the request line,
// the header fields in Beast's container, and the body up to a limit, de-chunked. The caller
// keeps the input a step could not use yet and hands it in again with more appended. One reader
// per request, used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "service/http.h"

namespace tw::http {

class RequestReader {
 public:
  struct Limits {
    // The request line and every header field with their line ends, the blank line included.
    // One field value is at most 65533 bytes whatever this limit says (Beast's container).
    std::size_t header = 1024 * 1024;
    // The most body bytes kept; past them the body counts as cut.
    std::size_t body = 400000;
    // The longest chunk-size line with its extensions, and the longest last chunk with its
    // trailer fields (read and dropped).
    std::size_t framing = 8 * 1024;
  };

  enum class Step {
    more,      // everything usable was used: call again with more input
    header,    // the header is complete (reported once); call again to read the body
    done,      // the request is complete
    bodyCut,   // the body has reached the body limit and more of it is still to come
    tooLarge,  // the header is longer than its limit, or one field longer than Beast holds
    bad,       // not a request this server reads, or a framing element longer than its limit
  };

  explicit RequestReader(Limits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the start of input, which holds every byte earlier calls did not use, and sets
  // used to the bytes of it this call used. Once the result was done, bodyCut, tooLarge or bad,
  // every later call returns it again and uses nothing.
  Step put(std::string_view input, std::size_t& used);

  // From the header step on.
  std::string method() const;
  std::string target() const;
  unsigned version() const;  // 10 or 11
  Headers& headers();
  // True once nothing more of the request is to come (no body, or all of it read).
  bool complete() const;
  // Whether the connection may carry another request after this one, as the header says.
  bool keepAlive() const;

  // The body read so far.
  std::string& body();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http
