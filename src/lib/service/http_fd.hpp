// HTTP/1.1 over plain blocking descriptors, for code that runs on plain threads.
//
//  - Buffered_IO: on a raw descriptor, reads the header block of one message byte-wise up to
//    its CR LF CR LF (never past it, so the body stays in the descriptor), serves the header
//    lines from it and reads the body straight from the descriptor.
//  - Unbuffered_IO: a channel (buffered input and output) over one descriptor: lines, exact
//    reads and writes, every write flushed.
//  - exchange: one request written and one response read with Beast's codec (head bounded,
//    body read as its framing says).
//
// Header input is bounded (max_header_bytes); longer input is an error. Writes on sockets use
// MSG_NOSIGNAL: a peer that went away gives EPIPE, not SIGPIPE.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Posix_http_io {

// Longest header block (or line) read from a descriptor.
inline constexpr std::size_t max_header_bytes = 64 * 1024;
// Largest response body exchange() accepts.
inline constexpr std::size_t max_body_bytes = 64 * 1024 * 1024;

// The input ended where more was needed.
class End_of_file : public std::runtime_error {
 public:
  End_of_file() : std::runtime_error("End_of_file") {}
};

// A header block or line longer than the bound.
class Header_too_long : public std::runtime_error {
 public:
  explicit Header_too_long(std::size_t limit)
      : std::runtime_error("HTTP header longer than " + std::to_string(limit) + " bytes") {}
};

// Writes every byte (MSG_NOSIGNAL on sockets). Throws boost::system::system_error.
void write_fd(int fd, std::string_view text);

namespace Buffered_IO {

// The header block of one message, terminator included, read byte-wise so that nothing after
// the terminator is consumed. Throws End_of_file when the input ends first, Header_too_long
// past `limit` bytes, system errors as boost::system::system_error.
std::string read_http_headers(int fd, std::size_t limit = max_header_bytes);

// Position of the first CR that is followed at once by LF, at or after `from`; none when there
// is none.
std::optional<std::size_t> find_crlf(std::string_view text, std::size_t from);

struct input {
  explicit input(int fd) : fd(fd) {}
  std::optional<std::string> header;  // read on the first read_line
  std::size_t pos = 0;
  int fd;
};

// The next header line; the empty line once the block is used up (every later call too).
std::string read_line(input& in);
// Reads exactly len bytes into buf + offset; false when the input ends first.
bool read_into_exactly(input& in, char* buf, std::size_t offset, std::size_t len);
std::optional<std::string> read_exactly(input& in, std::size_t len);
// One system read of at most count bytes.
std::string read(input& in, std::size_t count);
inline void write(int fd, std::string_view text) { write_fd(fd, text); }
inline void flush(int) {}

}  // namespace Buffered_IO

namespace Unbuffered_IO {

// Input and output channel over one descriptor (which it does not own).
class channel {
 public:
  explicit channel(int fd) : fd_(fd) {}

  // The next line without its LF and one trailing CR; none at the end of input (a last line
  // without LF is still given). Throws Header_too_long for a line longer than `limit`; other
  // read failures propagate.
  std::optional<std::string> read_line(std::size_t limit = max_header_bytes);
  // Exactly len bytes into buf + offset; false on any failure (end of input included).
  bool read_into_exactly(char* buf, std::size_t offset, std::size_t len) noexcept;
  std::optional<std::string> read_exactly(std::size_t len);
  // At most count bytes: what is buffered, else one system read; empty at the end of input.
  std::string read(std::size_t count);
  // Writes the text and flushes.
  void write(std::string_view text) { write_fd(fd_, text); }
  void flush() {}

 private:
  // Reads more input into the buffer; false at the end of input.
  bool fill();

  int fd_;
  std::string in_;
  std::size_t pos_ = 0;
};

}  // namespace Unbuffered_IO

// ---------------------------------------------------------------------------------------------
// One request and its response.

using header_list = std::vector<std::pair<std::string, std::string>>;

struct request {
  std::string method;
  std::string target;
  header_list headers;  // written in this order, names as given
  std::string body;
};

struct response {
  unsigned status = 0;
  std::string reason;
  header_list headers;
  std::string body;
};

// The response ended before any byte of it arrived.
class No_response : public std::runtime_error {
 public:
  No_response() : std::runtime_error("no response") {}
};
// A response the codec rejects (head syntax, head too long, body framing, body too long);
// what() is the codec's description.
class Bad_response : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request's bytes: "<method> <target> HTTP/1.1", each header as "name: value", an empty
// line, the body. Throws std::invalid_argument when a name, value or the target holds CR or LF.
std::string string_of_request(const request& r);

// Writes the request and reads one response (head at most max_header_bytes, the body by its
// framing: content length, chunked, or until the end of input). Throws No_response,
// Bad_response, and system errors as boost::system::system_error.
response exchange(int fd, const request& r);

}  // namespace Posix_http_io
