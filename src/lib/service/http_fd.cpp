/*
 * Plain blocking HTTP/1.1 I/O on descriptors, built on read_fd, which retries EINTR and returns 0
 * at the end of input. Buffered_IO reads the header block one small read at a time, so the body
 * bytes stay in the descriptor for direct reads. channel keeps its own input buffer (in_ from pos_
 * on) and gives buffered bytes out before it reads the descriptor again. exchange writes the whole
 * request first, then lets Beast's parser read the response head and body through an Fd_stream.
 */
#include "service/http_fd.hpp"

#include <errno.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>

#include "quebus/fd_stream.hpp"

namespace Posix_http_io {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Reads errno when it throws, so it must come right after the failing call, before anything else
// can change errno.
[[noreturn]] void throw_errno(const char* what) {
  throw boost::system::system_error(error_code(errno, boost::system::system_category()), what);
}

// One read, EINTR retried; 0 at the end of input.
std::size_t read_fd(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno("read");
  }
}

// Every Beast HTTP parse error shares the category of end_of_stream, so a category match tells
// codec errors apart from system errors.
bool codec_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

void check_text(std::string_view s, const char* what) {
  if (s.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument(std::string("HTTP ") + what + " holds a line break");
}

}  // namespace

void write_fd(int fd, std::string_view text) {
  Fd_stream::Socket s(fd, false);
  error_code ec;
  if (!s.write_all(text.data(), text.size(), ec)) throw boost::system::system_error(ec, "write");
}

// ---------------------------------------------------------------------------------------------
// Buffered_IO

namespace Buffered_IO {

std::string read_http_headers(int fd, std::size_t limit) {
  static constexpr char pattern[] = "\r\n\r\n";
  std::string text;
  text.reserve(128);
  char scratch[4];
  std::size_t matched = 0;
  while (matched < 4) {
    // Never more than is missing from the terminator: its last byte is the last one read.
    std::size_t got = read_fd(fd, scratch, 4 - matched);
    if (got == 0) throw End_of_file();
    for (std::size_t i = 0; i < got; ++i) {
      matched = (scratch[i] == pattern[matched]) ? matched + 1 : 0;
      text.push_back(scratch[i]);
    }
    // The size is checked after each read, so the error comes once the text passes limit, and the
    // block read so far is dropped.
    if (text.size() > limit) throw Header_too_long(limit);
  }
  return text;
}

std::optional<std::size_t> find_crlf(std::string_view text, std::size_t from) {
  for (;;) {
    // Example: in "a\rb\r\n", the CR at 1 is followed by LF at 4, which is not adjacent, so the
    // search goes on from 2 and returns 3.
    std::size_t cr = text.find('\r', from);
    if (cr == std::string_view::npos) return std::nullopt;
    std::size_t lf = text.find('\n', cr);
    if (lf == std::string_view::npos) return std::nullopt;
    if (lf == cr + 1) return cr;
    from = cr + 1;
  }
}

std::string read_line(input& in) {
  // The header block is read on the first call only; later calls walk it from pos.
  if (!in.header) in.header = read_http_headers(in.fd);
  const std::string& h = *in.header;
  if (in.pos >= h.size()) return {};
  std::optional<std::size_t> cr = find_crlf(h, in.pos);
  if (!cr) {
    // No CR LF is left, so the rest is skipped and every later call returns the empty line.
    in.pos = h.size();
    return {};
  }
  std::string line = h.substr(in.pos, *cr - in.pos);
  in.pos = *cr + 2;
  return line;
}

bool read_into_exactly(input& in, char* buf, std::size_t offset, std::size_t len) {
  while (len > 0) {
    std::size_t got = read_fd(in.fd, buf + offset, len);
    if (got == 0) return false;
    offset += got;
    len -= got;
  }
  return true;
}

std::optional<std::string> read_exactly(input& in, std::size_t len) {
  std::string s(len, '\0');
  if (!read_into_exactly(in, s.data(), 0, len)) return std::nullopt;
  return s;
}

std::string read(input& in, std::size_t count) {
  std::string s(count, '\0');
  // A single read may return fewer than count bytes, and returns nothing at the end of input.
  s.resize(read_fd(in.fd, s.data(), count));
  return s;
}

}  // namespace Buffered_IO

// ---------------------------------------------------------------------------------------------
// Unbuffered_IO

namespace Unbuffered_IO {

bool channel::fill() {
  // Drops the consumed prefix before appending, which shifts every offset into in_ down by the old
  // pos_; read_line corrects scanned for this.
  if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  char buf[4096];
  std::size_t got = read_fd(fd_, buf, sizeof buf);
  if (got == 0) return false;
  in_.append(buf, got);
  return true;
}

std::optional<std::string> channel::read_line(std::size_t limit) {
  // scanned marks where the LF search starts, so bytes already searched are not searched again
  // after each fill.
  std::size_t scanned = pos_;
  for (;;) {
    std::size_t lf = in_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      // A CR is stripped only when it lies inside this line, never one before pos_.
      if (end > pos_ && in_[end - 1] == '\r') --end;
      if (end - pos_ > limit) throw Header_too_long(limit);
      std::string line = in_.substr(pos_, end - pos_);
      pos_ = lf + 1;
      return line;
    }
    // Without an LF, the unread bytes are checked against the bound, so a peer that never sends a
    // line end cannot grow the buffer past limit plus one read.
    if (in_.size() - pos_ > limit) throw Header_too_long(limit);
    scanned = in_.size();
    std::size_t before = pos_;
    if (!fill()) {
      if (in_.size() == pos_) return std::nullopt;
      std::string line = in_.substr(pos_);
      pos_ = in_.size();
      return line;
    }
    scanned -= before;  // fill() dropped the consumed prefix
  }
}

bool channel::read_into_exactly(char* buf, std::size_t offset, std::size_t len) noexcept {
  try {
    // Buffered bytes go first. When the input fails later, the bytes already taken stay consumed,
    // and false is returned.
    std::size_t have = std::min(len, in_.size() - pos_);
    std::memcpy(buf + offset, in_.data() + pos_, have);
    pos_ += have;
    offset += have;
    len -= have;
    while (len > 0) {
      std::size_t got = read_fd(fd_, buf + offset, len);
      if (got == 0) return false;
      offset += got;
      len -= got;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> channel::read_exactly(std::size_t len) {
  std::string s(len, '\0');
  if (!read_into_exactly(s.data(), 0, len)) return std::nullopt;
  return s;
}

std::string channel::read(std::size_t count) {
  // Buffered bytes are returned on their own, even when fewer than count, with no system read
  // added.
  if (pos_ < in_.size()) {
    std::string s = in_.substr(pos_, count);
    pos_ += s.size();
    return s;
  }
  std::string s(count, '\0');
  s.resize(read_fd(fd_, s.data(), count));
  return s;
}

}  // namespace Unbuffered_IO

// ---------------------------------------------------------------------------------------------
// Exchange

std::string string_of_request(const request& r) {
  // The fields are checked before any bytes are built, so a CR or LF cannot inject extra header
  // lines. The body is not checked.
  check_text(r.method, "method");
  check_text(r.target, "target");
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers) {
    check_text(name, "header name");
    check_text(value, "header value");
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

response exchange(int fd, const request& r) {
  write_fd(fd, string_of_request(r));

  Fd_stream::Socket socket(fd, false);
  Fd_stream::Stream stream(socket);
  http::response_parser<http::string_body> p;
  p.header_limit(static_cast<std::uint32_t>(max_header_bytes));
  p.body_limit(max_body_bytes);
  boost::beast::flat_buffer buffer;
  error_code ec;
  http::read_header(stream, buffer, p, ec);
  // end_of_stream while reading the head means the peer closed before sending any byte, which is
  // reported as No_response.
  if (ec == http::error::end_of_stream) throw No_response();
  if (ec && codec_error(ec)) throw Bad_response(ec.message());
  if (ec) throw boost::system::system_error(ec, "read");
  http::read(stream, buffer, p, ec);
  // During the body, a plain EOF means the body was cut short against its framing, so it counts as
  // a bad response.
  if (ec && (codec_error(ec) || ec == boost::asio::error::eof)) throw Bad_response(ec.message());
  if (ec) throw boost::system::system_error(ec, "read");

  auto& m = p.get();
  response out;
  out.status = m.result_int();
  out.reason = std::string(m.reason());
  for (const auto& f : m) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(m.body());
  return out;
}

}  // namespace Posix_http_io
