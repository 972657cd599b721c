/*
 * Frames protocol records as single lines over byte sources. read_line pulls chunks from a
 * ByteSource until a line feed, the end of the source or a byte cap. read_request reads one byte
 * past its limit to detect an overlong line, parses it with Request::from_json and checks the
 * version; its descriptor and in-memory overloads differ only in the source they build.
 * gather_line serves callers that receive pieces themselves. Replies pass through encode_line and
 * then either a write whose error is returned or a send whose failure is only logged.
 */
#include "protocol/lines.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.hpp"

namespace kestrune::protocol {

namespace {

// Size of the stack buffer in read_line; one read never asks for more than this or the remaining
// room.
constexpr std::size_t kReadBuffer = 8192;

// The line feed is appended here, so the record and its terminator go out in one write.
Result<std::string> encode_line(const Response& response) {
  auto encoded = response.to_json();
  if (!encoded) return fail(std::move(encoded.error()).context("encode daemon response"));
  std::string line = std::move(*encoded);
  line += '\n';
  return line;
}

std::unexpected<Error> too_long(std::size_t limit) {
  return fail(fmt::format("message exceeds {} bytes", limit));
}

}  // namespace

// The size check runs before the search, so an oversized buffer fails even when it holds a whole
// line. For example, with limit 3, "ab\n" gives true, "ab" gives false and "ab\nc" fails.
Result<bool> gather_line(std::string& buffer, std::string_view chunk, std::size_t limit) {
  buffer.append(chunk);
  if (buffer.size() > limit) return too_long(limit);
  const std::size_t newline = buffer.find('\n');
  if (newline == std::string::npos) return false;
  if (newline + 1 != buffer.size()) return fail("only one request per connection is allowed");
  return true;
}

// With max of zero the loop stops at once and returns an empty line. A line cut short by the cap
// is returned as it is; the caller judges its length.
Result<std::string> read_line(const ByteSource& source, std::size_t max) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    const std::size_t room = max - line.size();
    if (room == 0) break;
    // Asking for no more than room keeps the line within max bytes; a zero read ends it without a
    // line feed.
    const std::size_t got = TRY(source(buffer, std::min(room, sizeof buffer)));
    if (got == 0) break;
    std::string_view chunk(buffer, got);
    if (auto newline = chunk.find('\n'); newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline + 1));
      break;
    }
    line.append(chunk);
  }
  return line;
}

ByteSource fd_source(int fd) {
  // The descriptor is captured by value and never closed here.
  return [fd](char* buffer, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error::last_os());
    }
  };
}

Result<Request> read_request(const ByteSource& source, std::size_t limit) {
  // At most limit + 1 bytes are taken: one more than allowed is enough to know the line is
  // too long.
  const std::string line = TRY(read_line(source, limit + 1));
  // At most limit + 1 bytes were read, so a longer line shows here as one extra byte. For example,
  // with limit 10, 11 bytes fail, and a 10-byte line with its line feed passes.
  if (line.size() > limit) return too_long(limit);
  Request request = TRY(Request::from_json(line));
  if (request.protocol != kProtocolVersion) {
    return fail(fmt::format("protocol {} is unsupported", request.protocol));
  }
  return request;
}

Result<Request> read_request(int fd, std::size_t limit) {
  return read_request(fd_source(fd), limit);
}

Result<Request> read_request(std::string_view bytes, std::size_t limit) {
  return read_request(
      [&bytes](char* buffer, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min(size, bytes.size());
        bytes.copy(buffer, n);
        bytes.remove_prefix(n);
        return n;
      },
      limit);
}

Result<void> write_response(int fd, const Response& response) {
  std::string line = TRY(encode_line(response));
  auto written = write_all(fd, line);
  if (!written) return fail(std::move(written.error()).context("write daemon response"));
  return {};
}

void write_response_best_effort(int socket_fd, const Response& response) {
  // Encoding and sending share one immediately invoked lambda, so either failure takes the same
  // reporting path. The result of the write to standard error is ignored.
  auto sent = [&]() -> Result<void> {
    std::string line = TRY(encode_line(response));
    auto written = send_all(socket_fd, line);
    if (!written) return fail(std::move(written.error()).context("write daemon response"));
    return {};
  }();
  if (!sent) {
    std::string note = fmt::format("kestrune: client disconnected before response: {}\n",
                                   sent.error().outermost());
    (void)write_all(STDERR_FILENO, note);
  }
}

}  // namespace kestrune::protocol
