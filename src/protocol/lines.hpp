#pragma once
// Framing of the protocol records as lines: reading one request line under a byte limit, and
// writing one reply line (on the worker's standard output, or on a client's connection where a
// failure only costs that reply).
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace kestrune::protocol {

// A readable byte source: fills up to `size` bytes, returns how many (0 at the end).
using ByteSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Reads up to and including the first line feed, or to the end of the source, but never more than
// `max` bytes. Bytes read beyond the line feed are dropped with the read buffer. The error is the
// source's.
Result<std::string> read_line(const ByteSource& source,
                              std::size_t max = std::numeric_limits<std::size_t>::max());
// The source that reads a descriptor, retrying on EINTR.
ByteSource fd_source(int fd);

// Reads one line (up to and including its line feed, or to the end of the source) of at most
// `limit` bytes and reads it as a request of protocol 1. Bytes read beyond the line feed are
// dropped with the read buffer. Errors carry no context: "message exceeds <limit> bytes",
// "protocol <n> is unsupported", the JSON reader's description, or the source's I/O error.
Result<Request> read_request(const ByteSource& source, std::size_t limit = kMaxRequestBytes);
// The same from a descriptor (the worker's standard input).
Result<Request> read_request(int fd, std::size_t limit = kMaxRequestBytes);
// The same from bytes already gathered (the daemon's connection buffer).
Result<Request> read_request(std::string_view bytes, std::size_t limit = kMaxRequestBytes);

// Gathers one line from reads that arrive in pieces (a non-blocking connection or pipe): appends
// `chunk` to `buffer` and tells whether the line is complete, that is ends with its line feed.
// Errors, checked in this order: "message exceeds <limit> bytes" when the buffer holds more than
// `limit` bytes, "only one request per connection is allowed" when bytes follow the line feed.
Result<bool> gather_line(std::string& buffer, std::string_view chunk, std::size_t limit);

// Writes the reply and one line feed in one write to `fd` (the worker's standard output).
// Contexts: "encode daemon response", "write daemon response".
Result<void> write_response(int fd, const Response& response);

// The same on a client's connection; a failure is only reported on standard error as
// "kestrune: client disconnected before response: <message>".
void write_response_best_effort(int socket_fd, const Response& response);

}  // namespace kestrune::protocol
