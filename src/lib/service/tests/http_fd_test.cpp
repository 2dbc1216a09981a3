// HTTP over plain descriptors: the byte-wise header reader, the line channels, and one
// request/response exchange against a peer on a socket pair.
#include "service/http_fd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http_peer.hpp"

namespace H = Posix_http_io;

namespace {

// A socket pair: the test reads from `a`; `b` is the peer's end.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    // SOCK_CLOEXEC keeps both ends from being inherited across exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    ::close(a);
    close_peer();
  }
  // Everything the peer will ever send, then the end of input.
  void send_all(const std::string& bytes) {
    // Closing the peer after writing is what lets the reader see end of input (a read returning
    // 0).
    H::write_fd(b, bytes);
    close_peer();
  }
  void close_peer() {
    // Setting b to -1 lets close_peer run again, from the destructor, without closing a descriptor
    // number twice.
    if (b >= 0) ::close(b);
    b = -1;
  }
};

TEST(BufferedIO, HeaderLinesThenEmptyLinesAndTheBodyStaysUnread) {
  Pair p;
  p.send_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more");
  H::Buffered_IO::input in(p.a);
  EXPECT_EQ(H::Buffered_IO::read_line(in), "HTTP/1.1 200 OK");
  EXPECT_EQ(H::Buffered_IO::read_line(in), "Content-Length: 5");
  // After the blank line that ends the head, further read_line calls return "" and take no body
  // bytes. The body is then read by count, and read_exactly at end of input returns nullopt.
  EXPECT_EQ(H::Buffered_IO::read_line(in), "");
  EXPECT_EQ(H::Buffered_IO::read_line(in), "");
  EXPECT_EQ(H::Buffered_IO::read_exactly(in, 5), "hello");
  EXPECT_EQ(H::Buffered_IO::read(in, 100), " and more");
  EXPECT_EQ(H::Buffered_IO::read_exactly(in, 1), std::nullopt);
}

TEST(BufferedIO, HeaderBlocks) {
  struct Case {
    std::string input;
    std::string block;  // empty: the read fails with End_of_file
  };
  // A case with an empty block has no complete CR LF CR LF terminator before end of input, so
  // read_http_headers throws End_of_file.
  std::vector<Case> cases = {
      {"A\r\n\r\nbody", "A\r\n\r\n"},
      // CR CR LF CR LF: the second CR resets the match and is not a new start.
      {"A\r\r\n\r\nB\r\n\r\nrest", "A\r\r\n\r\nB\r\n\r\n"},
      {"\r\n\r\n", "\r\n\r\n"},
      {"A\r\n\r", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Pair p;
    p.send_all(c.input);
    if (c.block.empty()) {
      EXPECT_THROW(H::Buffered_IO::read_http_headers(p.a), H::End_of_file);
    } else {
      EXPECT_EQ(H::Buffered_IO::read_http_headers(p.a), c.block);
      // Nothing after the terminator was consumed.
      char rest[64];
      // Reading the descriptor directly shows that read_http_headers consumed nothing past the
      // terminator. At end of input n is 0, so the guard gives an empty string.
      ssize_t n = ::read(p.a, rest, sizeof rest);
      EXPECT_EQ(std::string(rest, n > 0 ? n : 0), c.input.substr(c.block.size()));
    }
  }
}

TEST(BufferedIO, BytesArrivingOneAtATime) {
  Pair p;
  std::string message = "GET / HTTP/1.1\r\nX: y\r\n\r\nZ";
  // One-byte writes make the reader build the head from many short reads.
  std::thread writer([&] {
    for (char c : message) H::write_fd(p.b, std::string(1, c));
    p.close_peer();
  });
  EXPECT_EQ(H::Buffered_IO::read_http_headers(p.a), "GET / HTTP/1.1\r\nX: y\r\n\r\n");
  writer.join();
}

TEST(BufferedIO, HeaderInputIsBounded) {
  Pair p;
  std::thread writer([&] {
    // The catch keeps a failed write from leaving the thread as an exception, which would
    // terminate the process.
    try {
      H::write_fd(p.b, std::string(200, 'x'));
    } catch (...) {
    }
  });
  // The reader gives up once the head passes 64 bytes without a terminator.
  EXPECT_THROW(H::Buffered_IO::read_http_headers(p.a, 64), H::Header_too_long);
  writer.join();
}

TEST(BufferedIO, LinesKeepALoneCarriageReturn) {
  Pair p;
  p.send_all("A\rB\r\nC\r\n\r\n");
  H::Buffered_IO::input in(p.a);
  // Only CR LF ends a line. A lone CR stays inside the line.
  EXPECT_EQ(H::Buffered_IO::read_line(in), "A\rB");
  EXPECT_EQ(H::Buffered_IO::read_line(in), "C");
  EXPECT_EQ(H::Buffered_IO::read_line(in), "");
}

TEST(BufferedIO, FindCrlf) {
  struct Case {
    std::string text;
    std::size_t from;
    std::optional<std::size_t> at;
  };
  for (const auto& c : std::vector<Case>{{"ab\r\ncd", 0, 2},
                                         {"a\rb\r\n", 0, 3},
                                         {"\r\n\r\n", 1, 2},
                                         {"abc\r", 0, std::nullopt},
                                         {"a\nb", 0, std::nullopt}}) {
    SCOPED_TRACE(c.text);
    // Gives the index of the CR in the first CR LF at or after from. For "\r\n\r\n" searched from
    // 1, that is 2. A lone CR or a lone LF does not count.
    EXPECT_EQ(H::Buffered_IO::find_crlf(c.text, c.from), c.at);
  }
}

TEST(UnbufferedIO, LinesExactReadsAndTheEnd) {
  Pair p;
  p.send_all("abc\r\n\nxyz\r\n12345tail");
  H::Unbuffered_IO::channel ch(p.a);
  EXPECT_EQ(ch.read_line(), "abc");
  // This channel also accepts a bare LF as a line end, so "\n" reads as "".
  EXPECT_EQ(ch.read_line(), "");
  EXPECT_EQ(ch.read_line(), "xyz");
  EXPECT_EQ(ch.read_exactly(5), "12345");
  EXPECT_EQ(ch.read_line(), "tail");  // a last line without LF
  // At end of input read_line returns nullopt, read_exactly returns nullopt, and read returns "".
  EXPECT_EQ(ch.read_line(), std::nullopt);
  EXPECT_EQ(ch.read_exactly(1), std::nullopt);
  EXPECT_EQ(ch.read(10), "");
}

TEST(UnbufferedIO, LongLinesAreRefused) {
  Pair p;
  p.send_all(std::string(100, 'x') + "\n");
  H::Unbuffered_IO::channel ch(p.a);
  EXPECT_THROW(ch.read_line(50), H::Header_too_long);
}

TEST(Exchange, RequestBytesAndResponseFramings) {
  struct Case {
    std::string name;
    std::string reply;
    unsigned status;
    std::string reason;
    std::string body;
  };
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcIGNORED", 200, "OK", "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 200, "OK",
       "abcde"},
      {"until end", "HTTP/1.1 500 Oops\r\n\r\nall of it", 500, "Oops", "all of it"},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string seen;
    std::thread peer([&] {
      seen = http_peer::read_request(p.b);
      p.send_all(c.reply);
    });
    // Headers are written in the order given, with names exactly as given, after a "METHOD target
    // HTTP/1.1" line.
    H::request req{"POST", "/a?b", {{"user-agent", "t"}, {"content-length", "4"}, {"host", "h"}}, "body"};
    H::response res = H::exchange(p.a, req);
    peer.join();
    EXPECT_EQ(seen, "POST /a?b HTTP/1.1\r\nuser-agent: t\r\ncontent-length: 4\r\nhost: h\r\n\r\nbody");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.reason, c.reason);
    // Content-Length stops the body at 3 bytes and ignores what follows. Chunked bodies are
    // joined. With neither header, the body runs until the peer closes.
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Exchange, FailedResponses) {
  struct Case {
    std::string name;
    std::string reply;
    bool none;  // No_response rather than Bad_response
  };
  std::vector<Case> cases = {
      {"nothing", "", true},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", false},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(H::max_header_bytes, 'x') + "\r\n\r\n", false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread peer([&] {
      http_peer::read_request(p.b);
      try {
        // The catch is needed because the reader may stop reading a long head, which can make this
        // write fail.
        H::write_fd(p.b, c.reply);
      } catch (...) {  // the reader may stop reading a long head
      }
      p.close_peer();
    });
    H::request req{"POST", "/", {{"content-length", "0"}}, ""};
    // A peer that closes without sending a byte gives No_response. Unparsable replies, an
    // oversized head, or a body shorter than its Content-Length give Bad_response.
    if (c.none)
      EXPECT_THROW(H::exchange(p.a, req), H::No_response);
    else
      EXPECT_THROW(H::exchange(p.a, req), H::Bad_response);
    peer.join();
  }
}

TEST(Exchange, LineBreaksInTheRequestAreRefused) {
  // A CR or LF in a header value or in the target is refused with invalid_argument, before any
  // bytes are built.
  EXPECT_THROW(H::string_of_request({"POST", "/", {{"x", "a\r\nInjected: 1"}}, ""}), std::invalid_argument);
  EXPECT_THROW(H::string_of_request({"POST", "/\n", {}, ""}), std::invalid_argument);
}

}  // namespace
